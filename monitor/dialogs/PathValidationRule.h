// PathValidationRule: the rules of CVMPathValidator without the window: whether a path field's
// text passes, and the message it fails with. Display-free.
#pragma once

#include <string>

class ICVManager;

// The criteria of a path field.
enum _PathValidationCriteria {
    // The folder must exist on the service's machine (asked through the manager).
    PathMustExist = 1,
    // The path must not hold characters that paths on some systems refuse.
    PathWithoutRefusedCharacters = 2,
};

// The refused characters as the message names them; the first, the colon, is accepted all the
// same (a drive letter needs it).
extern const char* const kPathRefusedCharacters;

// The message the UTF-8 text fails with under criterion, the text put in literally (a "%" in it
// stays as it is), or "" when it passes; any other criterion passes. Criterion 1 asks manager
// (not owned), which must not be null; its CVException is passed on to the caller.
std::string CheckPathText(int criterion, const std::string& text, ICVManager* manager);
