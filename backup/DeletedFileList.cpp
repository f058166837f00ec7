// The deletion list of a backup search and its XML form (drawn in the header).
#include "DeletedFileList.h"

#include <cstdlib>
#include <cstring>

#include "CVException.h"
#include "VelmorEncoding.h"
#include "VelmorXML.h"

namespace {

const int kDeletedListBlockSize = 16384;

// An absent attribute reads as 0, and so does text that does not begin with a number. A value
// wider than 32 bits keeps its low 32 bits, so 4294967297 becomes 1.
int32_t ReadInt32Attribute(VXMLElement* element, const char* name)
{
    return static_cast<int32_t>(static_cast<uint32_t>(strtoll(element->GetAttributeValue(name, "0"), nullptr, 10)));
}

}  // namespace

DeletedFileList::DeletedFileList(int bucketID_, int backupJobID_)
    : bucketID(bucketID_), backupJobID(backupJobID_), m_Pool(kDeletedListBlockSize)
{
}

DeletedFileList::~DeletedFileList()
{
    // The entries are plain data in the arena, which goes with the list.
    entries.Clear(false);
}

void DeletedFileList::AddDeletedFile(const char* path, bool isDir)
{
    if (path == nullptr) {
        path = "";
    }
    const size_t length = strlen(path);
    char* copy = static_cast<char*>(m_Pool.Alloc(static_cast<unsigned long>(length + 1)));
    void* memory = m_Pool.Alloc(sizeof(DeletedFileInfo));
    // Both blocks are checked before anything is linked, so a failed allocation leaves the list as
    // it was; a block already taken just stays in the arena.
    if (copy == nullptr || memory == nullptr) {
        CV_THROW(xFailed, "Not enough memory to list the files deleted from a backup");
    }
    memcpy(copy, path, length + 1);
    DeletedFileInfo* entry = static_cast<DeletedFileInfo*>(memory);
    // Zeroing sets both links to null before PutRear hangs the entry into the list.
    memset(entry, 0, sizeof(DeletedFileInfo));
    entry->path = copy;
    entry->isDir = isDir;
    entries.PutRear(entry);
}

void DeletedFileList::SaveToXML(CStr& out)
{
    out.AppendFormat("<deletedFileList bucketID=\"%d\" backupJobID=\"%d\">", bucketID, backupJobID);
    for (DeletedFileInfo* entry = entries.GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        // The encoded temporary lives until the whole call has ended, long enough for AppendFormat
        // to read its text.
        out.AppendFormat("<file isDir=\"%d\" path=\"%s\" />", entry->isDir ? 1 : 0, XMLEncode(entry->path).GetString());
    }
    out += "</deletedFileList>";
}

void DeletedFileList::LoadFromXML(VXMLElement* element)
{
    CV_ASSERT(element != nullptr);
    bucketID = ReadInt32Attribute(element, "bucketID");
    backupJobID = ReadInt32Attribute(element, "backupJobID");
    for (VXMLElement* child = element->children.GetFirst(); child != nullptr; child = child->m_Next[0]) {
        // AddDeletedFile copies the path into this list's arena, so the entries do not depend on
        // the element afterwards.
        AddDeletedFile(child->GetAttributeValue("path", ""), ReadInt32Attribute(child, "isDir") != 0);
    }
}
