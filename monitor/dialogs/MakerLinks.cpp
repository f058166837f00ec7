// The maker's web addresses (MakerLinks.h).
#include "MakerLinks.h"

#include "VelmorEncoding.h"

// Builds redirect addresses on one fixed host; a null index is encoded as an empty one, leaving
// the query value blank.
const char kMakerWebAddress[] = "http://www.corvane.com";

CStr MakerRedirectUrl(const char* urlIndex)
{
    CStr url(kMakerWebAddress);
    url += "/redir.ashx?urlindex=";
    url += URLEncode(urlIndex != nullptr ? urlIndex : "", false, true, kURLSafeCharactersStrict, kURLHexDigitsUpper);
    return url;
}
