// The page kinds' tree icons (PageKindIcon.h).
#include "PageKindIcon.h"

#include "ConfigPageTree.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"

// Turns a page kind into its small tree picture with one switch: a listed kind gets its own
// embedded picture through ImageFromVpm, and any other number gets BlankImage(), so an unknown
// kind shows an empty icon instead of failing. No state is kept between calls. A new page kind
// needs its own case here to get a picture.
wxImage PageKindIcon(int pageKind)
{
    switch (pageKind) {
    case kPageAppSettings:
        return ImageFromVpm(kcmsystem16_vpm);
    case kPageAccount:
        return ImageFromVpm(kgpg_identity16_vpm);
    case kPageNetworkSettings:
        return ImageFromVpm(network16_vpm);
    case kPageBandwidth:
        return ImageFromVpm(pipe16_vpm);
    case kPageBucket:
        return ImageFromVpm(trashcan_empty16_vpm);
    case kPageNetworkDrive:
        return ImageFromVpm(nfs_unmount16_vpm);
    case kPageDriveMapping:
        return ImageFromVpm(nfs_mount16_vpm);
    case kPageEncryption:
        return ImageFromVpm(encrypted16_vpm);
    case kPagePreviousVersions:
        return ImageFromVpm(save_all16_vpm);
    case kPageSimpleBackup:
        return ImageFromVpm(autobackup16_vpm);
    case kPageBackupJob:
        return ImageFromVpm(korganizer16_vpm);
    case kPageSchedule:
        return ImageFromVpm(clock16_vpm);
    case kPageBackupOptions:
        return ImageFromVpm(kcontrol16_vpm);
    case kPageWhatToBackup:
        return ImageFromVpm(view_text16_vpm);
    case kPageAddBucket:
        return ImageFromVpm(trashcan_add16_vpm);
    // Being disconnected is a page kind of its own, so the caller selects this picture by the kind
    // alone and passes no separate flag.
    case kPageDisconnectedBucket:
        return ImageFromVpm(trashcan_empty_gray_vpm);
    case kPageSyncFolders:
        return ImageFromVpm(filesync16_vpm);
    case kPageBackupVault:
        return ImageFromVpm(kfm16_vpm);
    case kPageDisconnectedVault:
        return ImageFromVpm(kfmbw16_vpm);
    default:
        return BlankImage();
    }
}
