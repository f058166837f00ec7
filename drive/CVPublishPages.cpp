// The built-in pages of public file sharing, answered when the download service's templates
// cannot be fetched. Their placeholders are those of the templates (CVPublish.h).
#include "CVPublish.h"

namespace {

// The three page constants of CVPublishRequest below each start with this shared head, joined to
// their own text by the compiler. It therefore has to stay a macro of string literals, since a
// variable could not be concatenated this way. It leaves the body and html elements open, so each
// page must close both. The fixed text of the pages does not use the fileName and urlLink classes,
// so these can only style markup that arrives in a placeholder's value.
#define CV_PUBLISH_PAGE_HEAD                                                                                           \
    "<!DOCTYPE html>\n"                                                                                                \
    "<html>\n"                                                                                                         \
    "<head>\n"                                                                                                         \
    "<meta charset=\"utf-8\" />\n"                                                                                     \
    "<title>File Upload</title>\n"                                                                                     \
    "<style type=\"text/css\">\n"                                                                                      \
    "body { font-family: sans-serif; font-size: 14px; margin: 2em; color: #222; }\n"                                   \
    "h1 { font-size: 20px; } h2 { font-size: 16px; }\n"                                                                \
    ".fileName { font-weight: bold; } .error { color: #b00; } .urlLink { color: #05a; }\n"                             \
    "td { padding: 6px 0; }\n"                                                                                         \
    "</style>\n"                                                                                                       \
    "</head>\n"                                                                                                        \
    "<body>\n"                                                                                                         \
    "<h1>Public File Sharing</h1>\n"

}  // namespace

// ERROR_RESPONSE is the only placeholder here, and it stands inside a paragraph, so its value must
// be text or inline markup.
const char* const CVPublishRequest::sharing_upload_error =
    CV_PUBLISH_PAGE_HEAD "<h2>Error</h2>\n"
                         "<p class=\"error\">%%%ERROR_RESPONSE%%%</p>\n"
                         "</body>\n"
                         "</html>\n";

// Unlike the error page, this one has two placeholders. SHARE_RESPONSE stands in a paragraph here,
// so the value that suits the completed page, table rows, would not fit.
const char* const CVPublishRequest::sharing_upload_progress = CV_PUBLISH_PAGE_HEAD
    "<h2>File Upload - In Progress</h2>\n"
    "<p>File(s) being uploaded:</p>\n"
    "<p>%%%SHARE_RESPONSE%%%</p>\n"
    "<p>You can follow the progress of the upload in the activity window of the Corvane monitor.</p>\n"
    "<p class=\"error\">%%%ERROR_RESPONSE%%%</p>\n"
    "</body>\n"
    "</html>\n";

// SHARE_RESPONSE stands directly between the table tags, so its value has to be whole table rows.
// No line break follows it in the literal, so any break after the last row must come with the
// value.
const char* const CVPublishRequest::sharing_upload_complete = CV_PUBLISH_PAGE_HEAD
    "<h2>File Upload - Complete</h2>\n"
    "<p>Your Public URL(s) is below:</p>\n"
    "<table>\n"
    "%%%SHARE_RESPONSE%%%"
    "</table>\n"
    "<p>The link expires on %%%EXPIREDATE%%%. You can manage your shared files on the file sharing page of the "
    "Corvane web site.</p>\n"
    "<p>%%%ENCRYPTION_WARNING%%%</p>\n"
    "</body>\n"
    "</html>\n";
