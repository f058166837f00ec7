// The change notice between clients: written and read here only (format in the header).
#include "DirectoriesChangedEvent.h"

#include "DirectoryEntry.h"
#include "VelmorEncoding.h"
#include "VelmorXML.h"

// The sending side builds the notice by joining text, and the receiving side parses it into a new
// object that the caller owns. Both functions are static and keep no state between calls.
CStr DirectoriesChangedEvent::CreateSerialized(const CStr& channel, const VelmorStringArray& directoryPaths)
{
    CStr text("<paths channel='");
    text += XMLEncode(channel);
    text += "'>";
    for (int i = 0; i < directoryPaths.Count(); ++i) {
        const CStr* path = directoryPaths.GetAt(i);
        // The null test must come first, because the second test dereferences the pointer.
        if (path == nullptr || DirectoryEntry::IsSpecialHiddenDir(*path)) {
            continue;
        }
        text += "<path>";
        text += XMLEncode(*path);
        text += "</path>";
    }
    text += "</paths>";
    return text;
}

std::unique_ptr<DirectoriesChangedEvent> DirectoriesChangedEvent::Deserialize(const CStr& text)
{
    VXMLDoc document;
    if (!document.ParseDocument(text, false)) {
        return nullptr;
    }
    VXMLElement* root = document.GetRootElement();
    if (root == nullptr) {
        return nullptr;
    }
    // From here on the result is not null: a bare root element gives an empty channel and no
    // paths.
    std::unique_ptr<DirectoriesChangedEvent> event(new DirectoriesChangedEvent());
    event->channel = root->GetAttributeValue("channel", "");
    for (VXMLElement* child = root->children.BeginIteration(); child != nullptr;
         child = root->children.NextItem(child)) {
        // Texts are taken as they stand; the hidden-directory filter runs only when writing.
        event->paths.Append(child->GetData());
    }
    return event;
}
