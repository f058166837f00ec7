// Folder listings of the online-disk web server: the HTML page (built-in template) for browsers
// and the XML listing for scripts.
#include <string.h>

#include <algorithm>
#include <vector>

#include "CVServer.h"
#include "CorvaneNorm.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorTime.h"

// Answers a request for a folder with either an XML document or an HTML page built from the
// template below. The request handler gets the listing from the disk, hands it to one of two
// builders, sends the finished text and then frees the listing. The XML builder appends straight
// to its result. The HTML builder filters and sorts the entries, fills in the page-wide values,
// then has the template helper copy the page head, one filled row for each entry, and the page
// tail, in that order.
const char* const http_index =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>%%%product%%% Web Access</title>\n"
    "<style>\n"
    "body { font-family: sans-serif; margin: 2em; color: #222; }\n"
    "table { border-collapse: collapse; min-width: 60%; }\n"
    "th, td { text-align: left; padding: 0.3em 1em; border-bottom: 1px solid #ddd; }\n"
    "#actions { visibility: %%%uploadvisible%%%; margin-top: 2em; }\n"
    "</style>\n"
    "<script>\n"
    "function confirmDelete(link) {\n"
    "  if (confirm(\"Are you sure you want to delete?\")) {\n"
    "    window.location = window.location.pathname + link + \"?delete=1&rv=%%%rv%%%\";\n"
    "  }\n"
    "}\n"
    "</script>\n"
    "</head>\n"
    "<body>\n"
    "<h1>%%%product%%% Web Access</h1>\n"
    "<p><a href=\"..\">Parent Directory</a></p>\n"
    "<table>\n"
    "<tr><th>Name</th><th>Size</th><th>Modified Time</th><th>Delete</th></tr>\n"
    "<!-- cv:directorylisting -->"
    "<tr><td><a href=\"%%%link%%%\">%%%name%%%</a></td><td>%%%size%%%</td><td>%%%mtime%%%</td>"
    "<td><a href=\"#\" onclick=\"confirmDelete('%%%link%%%'); return false;\">Delete</a></td></tr>\n"
    "<!-- cv:enddirectorylisting -->\n"
    "</table>\n"
    "<div id=\"actions\">\n"
    "<form method=\"POST\" enctype=\"multipart/form-data\" action=\"?rv=%%%rv%%%\">\n"
    "<p>Upload a new file:</p>\n"
    "<input type=\"file\" name=\"filename\"> <input type=\"submit\" value=\"Upload\">\n"
    "</form>\n"
    "<form method=\"GET\">\n"
    "<p>Create a new directory:</p>\n"
    "<input type=\"text\" name=\"dir\">\n"
    "<input type=\"hidden\" name=\"createdir\" value=\"1\">\n"
    "<input type=\"hidden\" name=\"rv\" value=\"%%%rv%%%\">\n"
    "<input type=\"submit\" value=\"Create Directory\">\n"
    "</form>\n"
    "</div>\n"
    "</body>\n"
    "</html>\n";

namespace {

// Both markers must match the text in http_index character for character. If either is not found,
// StartTemplate treats the page as having no row part, and the row appears once with its
// placeholders unfilled.
const char kListingStart[] = "<!-- cv:directorylisting -->";
const char kListingEnd[] = "<!-- cv:enddirectorylisting -->";
// The kept characters of the links of the HTML listing: those of URLEncodeWorkaround except the
// apostrophe, so that a link may stand inside a quoted script argument.
const char kLinkSafeCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*()";

// The result points into the entry's own path and is not a copy, so it must not outlive the entry.
// "/docs/a.txt" gives "a.txt"; a path without a slash is returned whole.
const char* NameOf(const DirectoryEntry* entry)
{
    const char* path = entry->GetPath();
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The time shown for an entry: the local modification time of a file, the stored time of a
// folder.
int64_t ShownTime(const DirectoryEntry* entry)
{
    return entry->isDirectory ? entry->modifiedTime : entry->GetLocalModifiedTime(entry->modifiedTime);
}

}  // namespace

void CVClient::OnGetDirectoryListing()
{
    CorvaneNorm* disk = RequireDisk();
    bool exists = false;
    DirectoryList* listing = disk->GetDirectoryListing(m_RequestPath, &exists);
    if (!exists) {
        // The listing is released on this path too, before the 404 goes out.
        DeleteDirectoryList(listing);
        SendError(404, "Directory does not exist");
        return;
    }
    try {
        // Any other format, or none, gets the HTML page.
        if (GetQueryParameter("format").Compare("xml") == 0) {
            CStr out = BuildXMLGetDirectoryResponseString(listing);
            SendResponse(200, "application/xml", out, out.Len(), nullptr, -1, 0);
        } else {
            CStr out = BuildGetDirectoryResponseString(listing);
            SendResponse(200, "text/html; charset=utf-8", out, out.Len(), nullptr, -1, 0);
        }
    } catch (...) {
        // The listing is a plain pointer, so an exception while building or sending would leak it
        // without this. The rethrow leaves the error to the caller.
        DeleteDirectoryList(listing);
        throw;
    }
    DeleteDirectoryList(listing);
}

CStr CVClient::BuildXMLGetDirectoryResponseString(DirectoryList* listing)
{
    CStr out;
    char date[kTimeTextBufferSize];
    out += "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";
    out += "<directory>";
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        out.AppendFormat("<directoryentry isdir=\"%d\" size=\"%ld\" mtime=\"%s\">", entry->isDirectory ? 1 : 0,
                         static_cast<long>(entry->size), TimeToHTTPTime(ShownTime(entry), date));
        out += XMLEncode(NameOf(entry));
        // A folder is marked twice, by isdir="1" and by the slash after its name, as in "docs/".
        if (entry->isDirectory) {
            out += "/";
        }
        out += "</directoryentry>";
    }
    out += "</directory>";
    return out;
}

CStr CVClient::BuildGetDirectoryResponseString(DirectoryList* listing)
{
    std::vector<DirectoryEntry*> entries;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        // Entries dropped here are missing from the HTML page only; the XML builder has no such
        // test.
        if (!entry->IsSpecialHiddenDir()) {
            entries.push_back(entry);
        }
    }
    // Folders come first, then paths in byte order, so "Z.txt" (Z is 90) stands before "a.txt" (a
    // is 97). Entries that compare equal keep the order of the listing.
    std::stable_sort(entries.begin(), entries.end(), [](const DirectoryEntry* a, const DirectoryEntry* b) {
        if (a->isDirectory != b->isDirectory) {
            return a->isDirectory;
        }
        return strcmp(a->GetPath(), b->GetPath()) < 0;
    });

    // The page-wide values go into the template before the rows are made, so that a name that
    // happens to spell a placeholder is shown as it is.
    CStr page(http_index);
    // The value lands in the style rule of the block with the upload and create-directory forms,
    // so those show only when the disk grants write access.
    page.Replace("%%%uploadvisible%%%", RequireDisk()->QuickAccessCheck(kBucketAccessWrite) ? "visible" : "hidden");
    page.Replace("%%%product%%%", webAccessProductName);
    page.Replace("%%%rv%%%", Server() != nullptr ? Server()->GetRandomValue().GetString() : "");

    // The figure grows with the rows: three entries give 600 * 4 = 2400 plus the page length.
    CStr out(static_cast<unsigned>(600 * (entries.size() + 1) + page.Len()));
    HTMLTemplateHelper helper(out);
    helper.StartTemplate(page, kListingStart, kListingEnd);
    // One buffer serves all rows. Each row is written out by IterateTemplate before the next turn
    // overwrites the time text.
    char date[kTimeTextBufferSize];
    for (DirectoryEntry* entry : entries) {
        CStr values;
        CStr link = URLEncode(NameOf(entry), false, true, kLinkSafeCharacters, kURLHexDigitsLower);
        if (entry->isDirectory) {
            // Added after the encoding, because the slash is not among the kept characters.
            link += "/";
        }
        values.SetKV("link", link);
        values.SetKV("name", EscapeHTML(NameOf(entry)));
        if (entry->isDirectory) {
            // Set to empty rather than left out, since IterateTemplate reports a missing key as
            // undefined.
            values.SetKV("size", "");
        } else {
            values.SetInt64KV("size", static_cast<long>(entry->size));
        }
        values.SetKV("mtime", TimeToHTTPTime(ShownTime(entry), date));
        helper.IterateTemplate(values);
    }
    helper.FinishTemplate();
    return out;
}

// ---------------------------------------------------------------------------------------------
// HTMLTemplateHelper

HTMLTemplateHelper::HTMLTemplateHelper(CStr& output) : m_Output(output), m_RepeatStart(0), m_RepeatEnd(0) {}

// Must run before IterateTemplate and FinishTemplate, which both work from the two offsets set
// here.
void HTMLTemplateHelper::StartTemplate(const char* page, const char* startMarker, const char* endMarker)
{
    m_Template = page;
    const int start = m_Template.Find(startMarker);
    // The search begins at the start marker, so an end marker standing earlier in the page does
    // not count.
    const int end = start >= 0 ? m_Template.Find(endMarker, static_cast<unsigned>(start)) : -1;
    if (start < 0 || end < 0) {
        // Without both markers the page has no repeated part: it is copied whole.
        m_RepeatStart = static_cast<int>(m_Template.Len());
        // With both offsets at the page's end, say 500 of 500, the copy below takes everything,
        // IterateTemplate adds nothing and FinishTemplate copies 0 characters.
        m_RepeatEnd = m_RepeatStart;
    } else {
        m_RepeatStart = start + static_cast<int>(strlen(startMarker));
        m_RepeatEnd = end;
    }
    // The start marker goes out with the head, since the row part begins just after it: found at
    // 1000, with its 28 characters, it gives 1028.
    m_Output.AddChars(m_Template, 0, static_cast<unsigned>(m_RepeatStart));
}

// Appends one copy of the row part with its placeholders filled from values. Inserted values are
// not scanned again, because the search moves through the template only, so a file named
// "%%%size%%%" keeps its name.
void HTMLTemplateHelper::IterateTemplate(const CStr& values)
{
    const char* part = m_Template.GetString() + m_RepeatStart;
    const char* end = m_Template.GetString() + m_RepeatEnd;
    const char* p = part;
    while (p < end) {
        // strstr runs on past the row into the page tail, so a match at or beyond end counts as
        // none.
        const char* open = strstr(p, "%%%");
        if (open == nullptr || open >= end) {
            m_Output.CoreAddChars(p, static_cast<unsigned>(end - p));
            return;
        }
        m_Output.CoreAddChars(p, static_cast<unsigned>(open - p));
        const char* close = strstr(open + 3, "%%%");
        if (close == nullptr || close >= end) {
            VELMOR_DEBUG_PRINT(4, "Unbalanced template variable starting at %d.", static_cast<int>(open - part));
            // An opening mark without a partner in the row is copied as plain text with the rest
            // of the row.
            m_Output.CoreAddChars(open, static_cast<unsigned>(end - open));
            return;
        }
        CStr key;
        // For "%%%name%%%" the closing mark is 7 characters after the opening one, and 7 - 3
        // leaves the 4 of "name".
        key.CoreAddChars(open + 3, static_cast<unsigned>(close - open - 3));
        const char* value = values.GetKV(key);
        if (value != nullptr) {
            m_Output += value;
        } else {
            // The placeholder then leaves nothing in the output, and the row goes on after it.
            VELMOR_DEBUG_PRINT(4, "Template variable %s undefined.", key.GetString());
        }
        p = close + 3;
    }
}

// Call once, after the last row. The tail begins with the end marker itself: in a page of 2000
// characters with the marker at 1200, the last 800 are copied.
void HTMLTemplateHelper::FinishTemplate()
{
    m_Output.AddChars(m_Template, static_cast<unsigned>(m_RepeatEnd), m_Template.Len() - m_RepeatEnd);
}
