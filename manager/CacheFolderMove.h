// Moving the cache folder's content to a new folder, which may be on another file system.
//
// The cache folder holds the only copy of writes staged for upload (the write-back queue's
// database and staged files), so the move never leaves a state in which some of them exist in
// neither place:
//
//     plan: walk the old folder (links not followed; hidden top-level folders stay behind)
//       -> place every entry in the new folder: a hard link where both folders share a file
//          system, otherwise a copy that is flushed to the device (fsync) and read back and
//          compared byte for byte; folders are created and flushed too
//       -> only when every entry is in place: remove the old entries
//
// Either folder may lie below folders another local user can rename. Each is looked up once, as a
// folder a user chose is (a link of one user to a folder of another's is not followed), and
// every entry below it is reached from that descriptor without following a link, never by the
// path again: a name above swapped for a link meanwhile leads the move into no other folder.
//
// A failure while placing removes everything the move created in the new folder and throws;
// the old folder is untouched and stays the cache folder. A failure while removing the old
// entries loses nothing (the new folder holds everything): it is only logged.
//
// Not here: the choice of the new folder and the switch of the settings (CorvaneManager), which
// must stop every disk before the move so that nothing writes to the old folder meanwhile.
//
// Threads: any thread; the caller makes sure nobody else uses either folder during the move.
#pragma once

namespace cache_folder_move {

// Moves the entries of `from` into `to` (both end in "/"); `to` is created when missing and is
// expected to hold nothing of its own. Failure: a CVException (xCopyWriteFailed for a copy or
// its check, xFileWriteFailed for a folder or link, with the path and the system's reason),
// `to` holds nothing the move made and `from` is as it was.
void MoveCacheFolder(const char* from, const char* to);

}  // namespace cache_folder_move
