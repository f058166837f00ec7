// SelectionTreeImages: the pictures of the backup selection tree and which one a node shows.
// Every picture is 32 x 18: for a folder the check box of its check state in columns 0-15 and
// the folder of its icon type in columns 16-31, rows 1-16 (rows 0 and 17 stay transparent);
// the five top-level kinds (common folders, other users, a user, the computer, network shares)
// show one picture centred, without a check box.
//
// The choice of picture (SlotForCheckState, IconIndexFor) needs no display; Build makes the
// bitmaps and needs the toolkit's image handlers (a PNG reader).
//
// Threads: user-interface thread only.
#pragma once

#include <wx/image.h>

#include "BackupSelectionStates.h"

class wxImageList;

class SelectionTreeImages {
public:
    static const int kFolderIconTypes = 11;
    static const int kCheckSlots = 9;
    static const int kSpecialImages = 5;
    static const int kWidth = 32;
    static const int kHeight = 18;

    // Makes the list (104 pictures: eleven folder types by nine check boxes, then the five
    // special ones) and fills the index table. The caller owns the list.
    wxImageList* Build();

    // The picture of a node: folders by icon type and check state, the top-level kinds their own;
    // any other kind shows a plain folder without a check box. An icon type outside 0-10 shows
    // the plain folder.
    int IconIndexFor(BackupNodeType type, BackupNodeCheckState state, FolderIconType iconType) const;

    // The check box slot of a check state: 0 none, 1 unchecked, 2 thick, 3 checked, 4 red cross,
    // 5 grey unchecked, 6 thick on grey, 7 checked on grey, 8 grey check.
    static int SlotForCheckState(BackupNodeCheckState state);

    // One 32 x 18 picture from a 16 x 16 check box and a 16 x 16 folder (see above).
    static wxImage Compose(const wxImage& checkBox, const wxImage& folder);
    // One 32 x 18 picture with a 16 x 16 source in columns 8-23.
    static wxImage ComposeCentred(const wxImage& source);

private:
    int m_Index[kFolderIconTypes][kCheckSlots] = {};
    int m_Special[kSpecialImages] = {};
};
