// PathValidationRule: the path field rules (see PathValidationRule.h).
#include "PathValidationRule.h"

#include "CVException.h"
#include "ICVManager.h"

const char* const kPathRefusedCharacters = ":?*\"<>";

namespace {

// The message with the field's text in place of its one "%s". The text is never read as a
// format: a path may hold "%".
std::string FillIn(const char* message, const std::string& text)
{
    std::string filled(message);
    filled.replace(filled.find("%s"), 2, text);
    return filled;
}

}  // namespace

std::string CheckPathText(int criterion, const std::string& text, ICVManager* manager)
{
    switch (criterion) {
    case PathMustExist:
        CV_ASSERT(manager != nullptr);
        // A text with a NUL would be asked about only up to the NUL: it names no folder.
        if (text.find('\0') != std::string::npos || !manager->DirectoryExistsUTF8(text.c_str())) {
            return FillIn("%s: Path does not exist.", text);
        }
        return std::string();
    case PathWithoutRefusedCharacters:
        // The colon, the first of the refused characters, is not checked.
        if (text.find_first_of(kPathRefusedCharacters + 1) != std::string::npos) {
            return FillIn("%s: Path cannot contain any of: :?*\"<>", text);
        }
        return std::string();
    default:
        return std::string();
    }
}
