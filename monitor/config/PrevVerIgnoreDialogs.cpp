// The excluded types and folders dialogs of the "Previous Versions" page (PrevVerIgnoreDialogs.h).
#include "PrevVerIgnoreDialogs.h"

#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "BucketBrowserTreeCtrl.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVStaticText.h"
#include "DiskPageRules.h"
#include "StaticTextHelpers.h"
#include "VelmorStringArray.h"

namespace {

// The tree's pictures (BucketBrowserTreeCtrl's image list).
const int kPlainFolderImage = 0;
// A position in the tree's image list. ToggleFolder puts it on a folder when it enters the list
// and puts the plain picture back when it leaves.
const int kExcludedFolderImage = 1;

// The OK and Cancel row, right-aligned.
wxSizer* ButtonRow(wxWindow* parent)
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer();
    // The standard ids let wxDialog handle both buttons itself: wxID_OK runs
    // TransferDataFromWindow and closes the dialog, while wxID_CANCEL closes it without a
    // transfer. No handler is bound for them here.
    auto* ok = new wxButton(parent, wxID_OK, "OK");
    ok->SetDefault();
    row->Add(ok, 0, wxALL, 5);
    row->Add(new wxButton(parent, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    return row;
}

// Both Init methods call this before they store the disk or make a control, so a null argument
// leaves the dialog unbuilt.
void CheckInitArguments(ICVManager* manager, BucketConfig* bucketConfig)
{
    if (manager == nullptr) {
        CV_THROW(xAssertFailed, "manager != NULL");
    }
    if (bucketConfig == nullptr) {
        CV_THROW(xAssertFailed, "bucketConfig != NULL");
    }
}

// Replaces the whole stored list with the texts, keeping their order and any duplicates. No texts
// at all gives an empty list.
void StoreTexts(ConfigStringArray& item, const std::vector<std::string>& texts)
{
    // One is added to the count, so the first argument is 1 rather than 0 when there are no texts,
    // and 4 for three texts.
    VelmorStringArray values(static_cast<int>(texts.size()) + 1, 25);
    for (const std::string& text : texts) {
        values.Append(text.c_str());
    }
    item.Set(values);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Excluded file types

PrevVerIgnoreTypesDialog::PrevVerIgnoreTypesDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                   const wxPoint& position, const wxSize& size, long style,
                                                   const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
}

// Has to run before the dialog is shown, because the transfer methods use the text field and the
// disk set here. The manager is only checked for null; this dialog asks the service for nothing.
void PrevVerIgnoreTypesDialog::Init(ICVManager* manager, BucketConfig* bucketConfig)
{
    CheckInitArguments(manager, bucketConfig);
    m_Bucket = bucketConfig;

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(CreateStaticText(this, wxID_ANY,
                              "Enter file types to exclude one per line in the space below.  For example: "
                              "\"*.bak\".  Corvane will not store previous versions of files that match.",
                              0, 0, 380),
             0, wxALL, 10);
    auto* fieldRow = new wxBoxSizer(wxHORIZONTAL);
    fieldRow->AddSpacer(50);
    typesField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
    fieldRow->Add(typesField, 1, wxEXPAND | wxALL, 10);
    fieldRow->AddSpacer(50);
    top->Add(fieldRow, 1, wxEXPAND);
    top->Add(new wxStaticText(this, wxID_ANY, "Wildcards such as '*' and '?' are accepted."), 0, wxALL, 10);
    top->Add(ButtonRow(this), 0, wxALIGN_RIGHT);
    SetSizer(top);
    // The dialog got its size in the constructor, before it had a sizer, so the controls are
    // arranged to that size now.
    Layout();
}

bool PrevVerIgnoreTypesDialog::TransferDataToWindow()
{
    // Lines are appended below, so a repeated transfer would double the text without this.
    typesField->Clear();
    const VelmorStringArray& types = m_Bucket->archiveConfig.archiveExcludeTypes.values;
    for (int i = 0; i < types.Count(); ++i) {
        const CStr* type = types.GetAt(i);
        // Each pattern ends with a line break: "*.bak" and "*.tmp" become two lines followed by an
        // empty one. That last line is no pattern, and parsing drops it, as it does the empty line
        // shown for a null entry.
        typesField->AppendText(wxString::FromUTF8(type != nullptr ? type->GetString() : "") + "\n");
    }
    return true;
}

bool PrevVerIgnoreTypesDialog::TransferDataFromWindow()
{
    const wxString typed = typesField->GetValue();
    // The buffer may point into the text it came from, so that text is held in a named variable
    // that outlives it.
    const wxScopedCharBuffer utf8 = typed.utf8_str();
    StoreTexts(m_Bucket->archiveConfig.archiveExcludeTypes,
               ParseExcludedTypes(std::string(utf8.data(), utf8.length())));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Excluded folders

PrevVerIgnoreFoldersDialog::PrevVerIgnoreFoldersDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                       const wxPoint& position, const wxSize& size, long style,
                                                       const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
}

void PrevVerIgnoreFoldersDialog::Init(ICVManager* manager, BucketConfig* bucketConfig)
{
    CheckInitArguments(manager, bucketConfig);
    m_Bucket = bucketConfig;

    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Choose Folders to exclude from previous version archiving.");
    auto* splitter = new wxSplitterWindow(box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                          wxSP_3D | wxSP_LIVE_UPDATE);
    // A minimum above zero keeps the user from dragging the divider until one side disappears.
    splitter->SetMinimumPaneSize(50);

    auto* left = new wxPanel(splitter, wxID_ANY);
    auto* leftColumn = new wxBoxSizer(wxVERTICAL);
    leftColumn->Add(new wxStaticText(left, wxID_ANY, "Remote Online Disk Contents"), 0, wxALIGN_CENTER | wxALL, 2);
    tree = new BucketBrowserTreeCtrl(left, kBucketBrowserTreeId, wxDefaultPosition, wxDefaultSize,
                                     wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT);
    tree->SetMinSize(wxSize(220, -1));
    leftColumn->Add(tree, 1, wxEXPAND | wxALL, 2);
    addButton = new wxButton(left, wxID_ADD, "&Add");
    leftColumn->Add(addButton, 0, wxALIGN_RIGHT | wxALL, 3);
    left->SetSizer(leftColumn);

    auto* right = new wxPanel(splitter, wxID_ANY);
    auto* rightColumn = new wxBoxSizer(wxVERTICAL);
    rightColumn->Add(new wxStaticText(right, wxID_ANY, "Folders to ignore for versioning"), 0, wxALIGN_CENTER | wxALL,
                     2);
    folderList = new wxListBox(right, wxID_ANY);
    rightColumn->Add(folderList, 1, wxEXPAND);
    removeButton = new wxButton(right, wxID_REMOVE, "&Remove");
    rightColumn->Add(removeButton, 0, wxALIGN_LEFT | wxALL, 3);
    right->SetSizer(rightColumn);

    splitter->SplitVertically(left, right, 250);
    box->Add(splitter, 1, wxEXPAND);
    top->Add(box, 1, wxEXPAND | wxALL, 10);
    top->Add(ButtonRow(this), 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, 5);
    SetSizer(top);
    Layout();

    // Both buttons share one handler, since a toggle finds its direction from whether the folder
    // is already listed. UpdateButtons decides which of the two can be pressed.
    addButton->Bind(wxEVT_BUTTON, &PrevVerIgnoreFoldersDialog::OnAddOrRemove, this);
    removeButton->Bind(wxEVT_BUTTON, &PrevVerIgnoreFoldersDialog::OnAddOrRemove, this);
    tree->Bind(wxEVT_TREE_SEL_CHANGED, &PrevVerIgnoreFoldersDialog::OnTreeSelection, this);
    folderList->Bind(wxEVT_LISTBOX, &PrevVerIgnoreFoldersDialog::OnListSelection, this);

    // Comes last because it fills the tree from the service: by then the controls and handlers are
    // in place for any selection event the filling may raise.
    tree->Init(manager, m_Bucket->bucketID.value);
}

int PrevVerIgnoreFoldersDialog::FindListEntry(const wxString& path) const
{
    for (unsigned int i = 0; i < folderList->GetCount(); ++i) {
        // The false argument turns case sensitivity off, so "Photos" and "photos" count as the
        // same folder. As ToggleFolder appends only what is not found here, the list holds no two
        // entries that differ in case alone.
        if (folderList->GetString(i).IsSameAs(path, false)) {
            return static_cast<int>(i);
        }
    }
    return wxNOT_FOUND;
}

void PrevVerIgnoreFoldersDialog::ToggleFolder(const wxString& path, wxTreeItemId item)
{
    // The buttons pass the tree item they already have; loading the stored folders passes only a
    // path and needs the search.
    if (!item.IsOk()) {
        item = tree->SearchForPath(tree->GetRootItem(), path.utf8_str().data());
    }
    // Leaving before the list is touched keeps the two sides in step: no folder is listed without
    // a marked tree item.
    if (!item.IsOk()) {
        return;
    }
    // For a folder stored twice, the first call finds nothing and appends it, say as entry 0; the
    // second finds entry 0, deletes it and makes the item plain again.
    const int entry = FindListEntry(path);
    if (entry == wxNOT_FOUND) {
        folderList->Append(path);
        tree->SetItemImage(item, kExcludedFolderImage);
    } else {
        folderList->Delete(static_cast<unsigned int>(entry));
        tree->SetItemImage(item, kPlainFolderImage);
    }
    // With no picture of its own for the selected state, the item shows its normal one, so the
    // mark just set stays visible while the folder is selected.
    tree->SetItemImage(item, -1, wxTreeItemIcon_Selected);
}

void PrevVerIgnoreFoldersDialog::UpdateButtons()
{
    removeButton->Enable(folderList->GetSelection() != wxNOT_FOUND);
    const wxTreeItemId selected = tree->GetSelection();
    // The root is hidden and stands for no folder, so it cannot be added. The item must also
    // report itself as selected, as the list handler may have cleared the tree's selection.
    const bool folderSelected = selected.IsOk() && selected != tree->GetRootItem() && tree->IsSelected(selected);
    addButton->Enable(folderSelected && FindListEntry(tree->GetSelectedPath()) == wxNOT_FOUND);
}

bool PrevVerIgnoreFoldersDialog::TransferDataToWindow()
{
    // The toolkit may transfer more than once while the dialog comes up: start from no folder
    // listed, so that toggling the stored ones again gives the same list.
    for (unsigned int i = 0; i < folderList->GetCount(); ++i) {
        const wxTreeItemId item = tree->SearchForPath(tree->GetRootItem(), folderList->GetString(i).utf8_str());
        if (item.IsOk()) {
            tree->SetItemImage(item, kPlainFolderImage);
        }
    }
    // Emptied only after the marks are reset, because the list is what tells which tree items
    // carry the excluded picture.
    folderList->Clear();
    const VelmorStringArray& folders = m_Bucket->archiveConfig.archiveExcludeFolders.values;
    for (int i = 0; i < folders.Count(); ++i) {
        const CStr* folder = folders.GetAt(i);
        if (folder != nullptr) {
            ToggleFolder(wxString::FromUTF8(folder->GetString()));
        }
    }
    // Clearing and refilling the list leaves none of its entries selected, so the buttons are
    // brought up to date.
    UpdateButtons();
    return true;
}

bool PrevVerIgnoreFoldersDialog::TransferDataFromWindow()
{
    std::vector<std::string> folders;
    for (unsigned int i = 0; i < folderList->GetCount(); ++i) {
        // The string is built from the temporary UTF-8 buffer within this one expression, before
        // the buffer goes away.
        folders.emplace_back(folderList->GetString(i).utf8_str().data());
    }
    StoreTexts(m_Bucket->archiveConfig.archiveExcludeFolders, folders);
    return true;
}

// Works on the folder selected in the tree for both buttons. Remove can do so because choosing a
// list entry also selects its tree item in OnListSelection.
void PrevVerIgnoreFoldersDialog::OnAddOrRemove(wxCommandEvent&)
{
    const wxTreeItemId selected = tree->GetSelection();
    const wxString path = tree->GetSelectedPath();
    if (!path.empty() && selected != tree->GetRootItem()) {
        ToggleFolder(path, selected);
    }
    UpdateButtons();
}

// Selects the matching list entry, or none if the folder is not listed. Setting a list box
// selection from code sends no event, so this does not call OnListSelection back.
void PrevVerIgnoreFoldersDialog::OnTreeSelection(wxTreeEvent&)
{
    const int entry = FindListEntry(tree->GetSelectedPath());
    if (entry == wxNOT_FOUND) {
        folderList->SetSelection(wxNOT_FOUND);
    } else {
        folderList->SetSelection(entry);
    }
    UpdateButtons();
}

void PrevVerIgnoreFoldersDialog::OnListSelection(wxCommandEvent&)
{
    const int entry = folderList->GetSelection();
    if (entry == wxNOT_FOUND) {
        tree->UnselectAll();
    } else {
        const wxTreeItemId item = tree->SearchForPath(
            tree->GetRootItem(), folderList->GetString(static_cast<unsigned int>(entry)).utf8_str());
        if (item.IsOk()) {
            // This raises the tree's selection event, and OnTreeSelection then selects the same
            // list entry again. That sends no further event, so the exchange ends there.
            tree->SelectItem(item);
        }
    }
    UpdateButtons();
}
