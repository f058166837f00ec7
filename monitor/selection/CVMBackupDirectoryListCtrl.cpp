/*
 * Shows folders as rows of a virtual list: the control stores no text itself but asks for text and
 * image by row index, and both are answered from m_Items. Every change of the number of rows must
 * therefore also update the control's item count, and a changed row needs a repaint. A new row is
 * moved up to its place by remote path, while a replacement keeps its row and swaps the settings.
 * The sync list chooses between the two by the display name it derives from the remote path.
 * Saving rebuilds a configuration list from copies of the checked rows.
 */
#include "CVMBackupDirectoryListCtrl.h"

#include <cstring>

#include <wx/imaglist.h>

#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "SyncFolderRules.h"

CVMBackupDirectoryListCtrl::CVMBackupDirectoryListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position,
                                                       const wxSize& size, long style, const wxValidator& validator,
                                                       const wxString& name)
    : CheckListCtrl(parent, id, position, size, style, validator, name)
{
    auto* images = new wxImageList(16, 16, true, 3);
    // The order matters: OnGetItemImage returns positions in this image list, 0 for unchecked and
    // 1 for checked.
    for (uint32_t* words : {cb_unchecked_vpm, cb_checked_vpm, cb_checked_graybg_vpm}) {
        wxImage image = ImageFromVpm(words);
        // Images in a list share one size, so one of another size is scaled to 16 by 16 before it
        // is added.
        if (image.GetWidth() != 16 || image.GetHeight() != 16) {
            image.Rescale(16, 16, wxIMAGE_QUALITY_HIGH);
        }
        images->Add(wxBitmap(image));
    }
    // AssignImageList hands the image list to the control, which deletes it; SetImageList would
    // leave that to this class.
    AssignImageList(images, wxIMAGE_LIST_SMALL);
}

CVMBackupDirectoryListCtrl::~CVMBackupDirectoryListCtrl()
{
    // BackupDirectoryItem has no destructor that frees its settings, so they are deleted here
    // while m_Items still exists.
    DeleteRows();
}

// The pool hands its objects out again without constructing them: a row's settings are deleted
// here, and every field is set again by InsertBackupDirectory.
void CVMBackupDirectoryListCtrl::DeleteRows()
{
    for (int i = 0; i < m_Items.Count(); ++i) {
        BackupDirectoryItem* item = m_Items.GetAt(i);
        delete item->config;
        item->config = nullptr;
        item->displayName.clear();
    }
    m_Items.Clear();
}

void CVMBackupDirectoryListCtrl::Clear()
{
    DeleteRows();
    SetItemCount(0);
    Refresh();
}

void CVMBackupDirectoryListCtrl::InsertBackupDirectory(BackupDirectoryConfig* config, const wxString& displayName,
                                                       FileTypeCheckState state)
{
    int index = 0;
    // Append stores the new row's position in index, where the loop below starts.
    BackupDirectoryItem* item = m_Items.Append(index);
    item->config = config;
    item->state = state;
    item->displayName = displayName;
    SetItemCount(m_Items.Count());
    // Moves the row up while its remote path is smaller than its neighbour's. With "/a" and "/c"
    // present, "/b" starts at 2, changes places with "/c" and stops at 1, below "/a". The strict
    // comparison leaves equal paths in order of arrival. The settings must not be null, as
    // CompareTypes reads them.
    while (index > 0 && CompareTypes(item, m_Items.GetAt(index - 1)) < 0) {
        m_Items.SetAt(index, m_Items.GetAt(index - 1));
        m_Items.SetAt(index - 1, item);
        --index;
    }
    Refresh();
}

bool CVMBackupDirectoryListCtrl::ReplaceBackupDirectory(BackupDirectoryConfig* config, const wxString& displayName,
                                                        FileTypeCheckState state)
{
    for (int i = 0; i < m_Items.Count(); ++i) {
        BackupDirectoryItem* item = m_Items.GetAt(i);
        if (item->displayName == displayName) {
            item->state = state;
            // When the row already holds this very object, deleting it would destroy the settings
            // that are to be kept.
            if (item->config != config) {
                delete item->config;
                item->config = config;
            }
            Refresh();
            return true;
        }
    }
    return false;
}

BackupDirectoryItem* CVMBackupDirectoryListCtrl::GetCurrentBackupDirectoryItem(wxListEvent& event)
{
    long index = event.GetIndex();
    // Events that concern no row carry the index -1, which gives null as well.
    return index >= 0 && index < m_Items.Count() ? m_Items.GetAt(static_cast<int>(index)) : nullptr;
}

BackupDirectoryConfig* CVMBackupDirectoryListCtrl::GetSelectedBackupDirectoryConfig()
{
    long selected = GetFirstSelected();
    if (selected < 0 || selected >= m_Items.Count()) {
        return nullptr;
    }
    return m_Items.GetAt(static_cast<int>(selected))->config;
}

// The path must not be null, since strcmp reads it. Letter case and a trailing "/" count as
// differences.
bool CVMBackupDirectoryListCtrl::ContainsPath(const char* path) const
{
    for (int i = 0; i < m_Items.Count(); ++i) {
        BackupDirectoryItem* item = m_Items.GetAt(i);
        if (item->config != nullptr && strcmp(item->config->directoryName.value.GetString(), path) == 0) {
            return true;
        }
    }
    return false;
}

void CVMBackupDirectoryListCtrl::SaveToBackupDirectoryList(ConfigList<BackupDirectoryConfig>* list)
{
    list->Clear(true);
    for (int i = 0; i < m_Items.Count(); ++i) {
        BackupDirectoryItem* item = m_Items.GetAt(i);
        // An unchecked row is missing from the saved list but stays in the control with its
        // settings, so it can be checked again and saved later.
        if (item->state != typeChecked || item->config == nullptr) {
            continue;
        }
        auto* copy = new BackupDirectoryConfig(*item->config, true);
        std::string local = copy->directoryName.value.GetString();
        // Only the copy is shortened, the row keeps its path: "/home/a/" is saved as "/home/a",
        // and "/home/a//" as "/home/a/".
        if (!local.empty() && local.back() == '/') {
            local.pop_back();
            copy->directoryName.value = local.c_str();
        }
        list->PutRear(copy);
    }
}

int CVMBackupDirectoryListCtrl::CompareTypes(BackupDirectoryItem* a, BackupDirectoryItem* b)
{
    return strcmp(a->config->basePath.value.GetString(), b->config->basePath.value.GetString());
}

wxString CVMBackupDirectoryListCtrl::OnGetItemText(long row, long column) const
{
    if (row < 0 || row >= m_Items.Count()) {
        return wxString();
    }
    BackupDirectoryItem* item = m_Items.GetAt(static_cast<int>(row));
    if (column == 0) {
        return item->displayName;
    }
    if (column == 1 && item->config != nullptr) {
        return wxString::FromUTF8(item->config->directoryName.value.GetString());
    }
    return wxString();
}

int CVMBackupDirectoryListCtrl::OnGetItemImage(long row) const
{
    if (row < 0 || row >= m_Items.Count()) {
        return -1;
    }
    return m_Items.GetAt(static_cast<int>(row))->state == typeChecked ? 1 : 0;
}

namespace {

int CompareColumn(BackupDirectoryItem* a, BackupDirectoryItem* b, int column)
{
    switch (column) {
    case 0:
        return strcmp(a->config->basePath.value.GetString(), b->config->basePath.value.GetString());
    case 1:
        return strcmp(a->config->directoryName.value.GetString(), b->config->directoryName.value.GetString());
    default:
        return 0;
    }
}

// Rows equal in the chosen column are ordered by the column sorted before it. The sign is turned
// after that, so a descending sort reverses both criteria.
int CompareByHeader(BackupDirectoryItem* a, BackupDirectoryItem* b, void* context)
{
    const auto* state = static_cast<const ListSortState*>(context);
    int result = CompareColumn(a, b, state->sortColumn);
    if (result == 0) {
        result = CompareColumn(a, b, state->previousSortColumn);
    }
    return state->ascending ? result : -result;
}

}  // namespace

void CVMBackupDirectoryListCtrl::Sort()
{
    // The comparison gets its context as an untyped pointer and casts it to ListSortState. A copy
    // of just that part of the list has exactly this type, while the address of the whole control
    // need not be the address of its sort state.
    ListSortState state = *this;
    m_Items.Sort(&CompareByHeader, &state);
    Refresh();
}

SyncFoldersList::SyncFoldersList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size,
                                 long style, const wxValidator& validator, const wxString& name)
    : CVMBackupDirectoryListCtrl(parent, id, position, size, style, validator, name)
{
}

void SyncFoldersList::InsertSyncFolder(BackupDirectoryConfig* config)
{
    wxString name = GetDisplaySyncFolderName(config->basePath.value);
    // An empty local folder means that the disk's folder is not synced here, so its row starts
    // unchecked.
    FileTypeCheckState state = config->directoryName.value.GetString()[0] == '\0' ? typeUnchecked : typeChecked;
    // On false the settings were not taken, so they can go on to the insertion; either way exactly
    // one row owns them. For two folders of the same name the later call decides settings and
    // state.
    if (!ReplaceBackupDirectory(config, name, state)) {
        InsertBackupDirectory(config, name, state);
    }
}

void SyncFoldersList::SaveToSyncConfig(BucketConfig* disk)
{
    SaveToBackupDirectoryList(&disk->syncConfig);
}

wxString SyncFoldersList::GetDisplaySyncFolderName(const CStr& path)
{
    return wxString::FromUTF8(DisplaySyncFolderName(path.GetString() != nullptr ? path.GetString() : "").c_str());
}
