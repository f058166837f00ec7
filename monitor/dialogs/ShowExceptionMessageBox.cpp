// The exception box: the texts of ExceptionMessageTexts shown in a modal error panel.
#include "CVMErrorPanel.h"
#include "ExceptionMessageBox.h"

void ShowExceptionMessageBox(ExceptionType type, const CVException& exception, const char* message, const char* summary)
{
    ExceptionMessageTexts texts = BuildExceptionMessageTexts(type, exception, message, summary);
    CVMErrorPanel::ShowModalDialog(nullptr, texts.title, texts.message, texts.summary, texts.details, nullptr, type);
}
