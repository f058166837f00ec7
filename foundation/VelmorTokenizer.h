// VelmorTokenizer: cuts a text into tokens at one separator character, optionally skipping
// repeated separators and optionally reading only the first bytes of the text.
//
// The tokenizer neither owns nor copies the text, which must stay unchanged while it is used;
// each token is returned in one reusable CStr that the next call overwrites. Without skipping,
// neighbouring separators give an empty token between them and a leading separator an empty
// first token, but a trailing separator gives no empty last token; with skipping no token is
// empty. With a limit L >= 0 no token reaches byte L. A zero separator cuts nothing, and a
// null text has no tokens. One thread uses a tokenizer.
#pragma once

#include "CStrMgr.h"

class VelmorTokenizer {
public:
    // `limit`: byte offset at which reading stops; negative for none.
    VelmorTokenizer(const char* text, char separator, int limit, bool skipRepeated);
    ~VelmorTokenizer();
    VelmorTokenizer(const VelmorTokenizer&) = delete;
    VelmorTokenizer& operator=(const VelmorTokenizer&) = delete;

    // True at the text's end or, with a limit, at or beyond it.
    bool Done() const;
    // The next token, or null when there is none; valid until the next call.
    const char* NextToken();

private:
    const char* m_Text;
    char m_Separator;
    unsigned m_Position;
    CStr m_Token;
    bool m_SkipRepeated;
    int m_Limit;
};
