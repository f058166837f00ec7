// DirectoriesChangedEvent: one change notice between clients of an online disk, the message that
// the push-notification client carries on the disk's "fchg-" channel: "these directories of the
// disk changed". The sender posts it after its directory cache wrote changed listings back; the
// receivers expire their cached listings of those directories and sync the sync folders that
// hold them.
//
// Notice text, on one line, without XML declaration or whitespace, texts through XMLEncode:
//
//     <paths channel='<channel>'><path>/a</path><path>/b/c</path></paths>
//
// Paths are directory paths of the disk, beginning with "/". A path in the disk's archive of old
// versions ("/~VersionArchive" and below) is left out; a list whose every path is left out still
// gives a notice, with no path element.
//
// Reading accepts any well-formed document: the channel is the root's "channel" attribute (""
// when absent) and the paths are the texts of the root's child elements in document order,
// whatever their names, so that other versions of the notice keep working. The receiver goes by
// the channel the notice arrived on, not by the one written inside it.
//
// Plain value; no threads.
#pragma once

#include <memory>

#include "CStrMgr.h"
#include "VelmorStringArray.h"

class DirectoriesChangedEvent {
public:
    DirectoriesChangedEvent() : paths(50, 25) {}

    // The notice text for the channel and the directory paths (see the file comment).
    static CStr CreateSerialized(const CStr& channel, const VelmorStringArray& directoryPaths);
    // The notice read from text; null when text is not well-formed XML or has no root element.
    static std::unique_ptr<DirectoriesChangedEvent> Deserialize(const CStr& text);

    CStr channel;
    VelmorStringArray paths;
};
