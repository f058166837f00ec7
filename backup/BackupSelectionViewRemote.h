// RemoteSelectionView: turns every view operation into an event text in a queue that the
// monitor drains through "backupsel.Think" and replays on its dialog. Nothing is checked and
// nothing is kept but the queue.
//
// One event per operation, in call order, never merged with an equal one:
//
//     <event type="OPERATION">DATA</event>
//
// DATA is the RPC dialect's text of a value (VXRValue.h), written through its serializer so
// that every name and path is XML-encoded whatever bytes it holds:
//
//     AddFolderTreeNode               struct nodeID int, parent int, type int, name string,
//                                     path string, placeholder bool, checkState int,
//                                     folderType int, data string
//     AddFile                         struct filename string, size 64-bit, checkState int
//     AddFiles                        the file list's own struct (VFoundBackupFileList.h)
//     ExpandDefaultTreeNode           empty
//     SelectTreeNode                  struct nodeID int
//     SetBackupView                   the view number in decimal
//     SetBackupOptionsExcludedReason  the check state in decimal
//     SetBackupOptionsIncludeType     struct includeType int, includeSubdirs bool
//     SetBackupOptionsExcludeFolder   "1" or "0"
//     SetBackupOptionsNetworkShareLogin  struct username string, password string
//     CollapseToPlaceholder           the node id in decimal ("-1" possible)
//     SetFolderTreeNodeCheckState     struct nodeID int, checkState int
//     SetFileCheckState               struct filename string, checkState int
//     UpdateFileTypeCount             struct filename string (the type key), count int,
//                                     size 64-bit, list array of strings (empty for none)
//     UpdateFileTypeChecked           struct filename string, checkState int
//     ClearFileList, ClearTypesList   empty
//     DisplayErrorMessage             struct message string, name string (the title)
//
// Threads: the queue has its own lock, so events may be drained while others are added.
#pragma once

#include "BackupSelectionView.h"
#include "SimpleEventQueue.h"

class RemoteSelectionView : public IBackupSelectionView {
public:
    // The queue has no size limit: the monitor has to see every event to stay in step.
    RemoteSelectionView();

    // Returns nodeID.
    int AddFolderTreeNode(int nodeID, int parent, BackupNodeType type, const char* name, const char* path,
                          bool placeholder, BackupNodeCheckState checkState, FolderIconType folderType,
                          const char* data) override;
    void AddFile(const char* filename, int64_t size, BackupFileIncludeState state) override;
    void AddFiles(VFoundBackupFileList& files) override;
    void ExpandDefaultTreeNode() override;
    void SelectTreeNode(int nodeID) override;
    void SetBackupView(BackupViewType view) override;
    void SetBackupOptionsExcludedReason(BackupNodeCheckState reason) override;
    void SetBackupOptionsIncludeType(IncludeTypeSetting includeType, bool includeSubdirs) override;
    void SetBackupOptionsExcludeFolder(bool excluded) override;
    void SetBackupOptionsNetworkShareLogin(const char* username, const char* password) override;
    void CollapseToPlaceholder(int nodeID) override;
    void SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) override;
    void SetFileCheckState(const char* filename, BackupFileIncludeState state) override;
    void UpdateFileTypeCount(const char* typeKey, int count, int64_t size, VelmorStringArray* extensions) override;
    void UpdateFileTypeChecked(const char* typeKey, FileTypeCheckState state) override;
    void ClearFileList() override;
    void ClearTypesList() override;
    void DisplayErrorMessage(const char* message, const char* title) override;

    // The queued events, oldest first (SimpleEventQueue::PopEvents).
    CStr PopEvents(int budget) { return queue.PopEvents(budget); }
    int GetEventCount() { return queue.GetEventCount(); }

private:
    void Queue(const char* type, const CStr& data) { queue.AddEvent(type, data, false); }

    SimpleEventQueue queue;
};
