// VelmorTokenizer: one pass over a text, one token per call.
#include "VelmorTokenizer.h"

VelmorTokenizer::VelmorTokenizer(const char* text, char separator, int limit, bool skipRepeated)
    : m_Text(text != nullptr ? text : ""), m_Separator(separator), m_Position(0), m_SkipRepeated(skipRepeated),
      m_Limit(limit)
{
}

VelmorTokenizer::~VelmorTokenizer() {}

bool VelmorTokenizer::Done() const
{
    if (m_Text[m_Position] == 0) {
        return true;
    }
    if (m_Limit < 0) {
        return false;
    }
    return m_Position >= static_cast<unsigned>(m_Limit);
}

const char* VelmorTokenizer::NextToken()
{
    // A zero separator would match the terminator and walk off the text's end.
    bool cuts = m_Separator != 0;
    if (m_SkipRepeated && cuts) {
        while (m_Text[m_Position] == m_Separator) {
            ++m_Position;
        }
    }
    if (Done()) {
        return nullptr;
    }
    unsigned start = m_Position;
    while (m_Text[m_Position] != 0 && !(cuts && m_Text[m_Position] == m_Separator) && !Done()) {
        ++m_Position;
    }
    m_Token.Empty();
    m_Token.CoreAddChars(m_Text + start, m_Position - start);
    if (cuts && m_Text[m_Position] == m_Separator) {
        ++m_Position;
    }
    return m_Token;
}
