// The XML document model: tree building from expat's events, paths, the text form and files.
#include "VelmorXML.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

// The library is built with DTD support (it always is on Debian); its header declares the
// entity-amplification limits only under this macro.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include "VelmorDebug.h"
#include "VelmorEncoding.h"

namespace {

const int kArenaBlockSize = 16340;
// Pieces of a longer path name match nothing.
const size_t kMaxPathNameLength = 1023;
// Entity-expanded text a document may produce before expat's amplification limit (expanded
// output at most 100 times the input) applies; expat's own default is 8 MiB.
const unsigned long long kEntityExpansionThreshold = 1024 * 1024;
// expat takes an int length: longer texts are fed in pieces of this size.
const size_t kMaxFeed = 1 << 30;
// LoadFromFile reads this much at a time.
const size_t kFilePiece = 4095;
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

bool EqualsIgnoringASCIICase(const char* a, size_t aLength, const char* b, size_t bLength)
{
    if (aLength != bLength) {
        return false;
    }
    for (size_t i = 0; i < aLength; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<unsigned char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<unsigned char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool EqualsIgnoringASCIICase(const VXMLString& s, const char* text)
{
    return text != nullptr && EqualsIgnoringASCIICase(s.GetString(), static_cast<size_t>(s.Len()), text, strlen(text));
}

void AppendEscaped(CStr& out, const VXMLString& text)
{
    if (text.IsEmpty()) {
        return;
    }
    if (NeedsXMLEncode(text.GetString())) {
        out += XMLEncode(text.GetString());
    } else {
        out.CoreAddChars(text.GetString(), static_cast<unsigned>(text.Len()));
    }
}

int LengthOf(const char* text)
{
    size_t length = strlen(text);
    return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

void XMLCALL StartElementEvent(void* document, const XML_Char* name, const XML_Char** attributes)
{
    static_cast<VXMLDoc*>(document)->OnStartElement(name, attributes);
}

void XMLCALL EndElementEvent(void* document, const XML_Char* name)
{
    static_cast<VXMLDoc*>(document)->OnEndElement(name);
}

void XMLCALL CharacterDataEvent(void* document, const XML_Char* piece, int count)
{
    static_cast<VXMLDoc*>(document)->OnCharacterData(piece, count);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VXMLString

void VXMLString::SetValue(const char* text)
{
    if (text == nullptr) {
        m_Text = "";
        m_Length = 0;
        return;
    }
    m_Text = text;
    m_Length = LengthOf(text);
}

void VXMLString::SetValue(const char* text, int length)
{
    if (text == nullptr || length < 0) {
        SetValue(text);
        return;
    }
    m_Text = text;
    m_Length = length;
}

bool VXMLString::operator==(const VXMLString& other) const
{
    return m_Length == other.m_Length && memcmp(m_Text, other.m_Text, static_cast<size_t>(m_Length)) == 0;
}

bool VXMLString::operator==(const char* text) const
{
    return text != nullptr && strlen(text) == static_cast<size_t>(m_Length) &&
           memcmp(m_Text, text, static_cast<size_t>(m_Length)) == 0;
}

// ---------------------------------------------------------------------------------------------
// VXMLAttribute

VXMLAttribute::VXMLAttribute(VXMLDoc* document, const char* attributeName, const char* attributeValue)
{
    name.SetValue(document->m_Names.GetString(attributeName != nullptr ? attributeName : "", &document->m_Arena));
    value.SetValue(document->m_Arena.StrDup(attributeValue));
}

void* VXMLAttribute::operator new(size_t size, BlockAllocator* arena)
{
    void* memory = arena->Alloc(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void VXMLAttribute::Encode(CStr& out) const
{
    out += ' ';
    out.CoreAddChars(name.GetString(), static_cast<unsigned>(name.Len()));
    out += "=\"";
    AppendEscaped(out, value);
    out += '"';
}

long VXMLAttribute::EstimateEncodedSize() const
{
    return static_cast<long>(name.Len()) + value.Len() + 4;
}

// ---------------------------------------------------------------------------------------------
// VXMLElement

VXMLElement::VXMLElement(VXMLDoc* document, VXMLElement* parentElement, const char* elementName, const char* text,
                         const char** attributePairs)
    : parent(parentElement), m_Document(document), m_DataCapacity(0)
{
    BlockAllocator* arena = &document->m_Arena;
    name.SetValue(document->m_Names.GetString(elementName != nullptr ? elementName : "", arena));
    // Texts are kept as given, also when they are not UTF-8 (a local file name is bytes):
    // Encode escapes such bytes and ParseDocument turns them back.
    if (text != nullptr && text[0] != 0) {
        char* copy = arena->StrDup(text);
        data.SetValue(copy);
        m_DataCapacity = data.Len() + 1;
    }
    if (attributePairs != nullptr) {
        for (int i = 0; attributePairs[i] != nullptr; i += 2) {
            attributes.PutRear(new (arena) VXMLAttribute(document, attributePairs[i], attributePairs[i + 1]));
            if (attributePairs[i + 1] == nullptr) {
                break;
            }
        }
    }
}

VXMLElement::~VXMLElement()
{
    children.Clear(true);
    attributes.Clear(true);
}

void* VXMLElement::operator new(size_t size, BlockAllocator* arena)
{
    void* memory = arena->Alloc(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

VXMLElement* VXMLElement::AddChild(const char* childName, const char* text, const char** attributePairs)
{
    VXMLElement* child = new (&m_Document->m_Arena) VXMLElement(m_Document, this, childName, text, attributePairs);
    children.PutRear(child);
    return child;
}

void VXMLElement::AddChild(VXMLElement* child)
{
    children.PutRear(child);
}

VXMLElement* VXMLElement::GetChildByName(const char* childName) const
{
    if (childName == nullptr) {
        return nullptr;
    }
    for (VXMLElement* child = children.BeginIteration(); child != nullptr; child = children.NextItem(child)) {
        if (EqualsIgnoringASCIICase(child->name, childName)) {
            children.CancelIteration();
            return child;
        }
    }
    return nullptr;
}

const char* VXMLElement::GetAttributeValue(const char* attributeName, const char* defaultValue) const
{
    if (attributeName == nullptr) {
        return defaultValue;
    }
    for (VXMLAttribute* attribute = attributes.BeginIteration(); attribute != nullptr;
         attribute = attributes.NextItem(attribute)) {
        if (EqualsIgnoringASCIICase(attribute->name, attributeName)) {
            attributes.CancelIteration();
            return attribute->value.GetString();
        }
    }
    return defaultValue;
}

// Consecutive pieces (nothing allocated in between) extend the text in place. Otherwise the
// text moves to room for twice what it needs, so that an element whose text is interrupted by
// children again and again (the line breaks between the children of a long list) costs memory
// in proportion to its text rather than to its square.
bool VXMLElement::SetCharacterData(const char* piece, int count)
{
    if (count == 0) {
        return true;
    }
    if (piece == nullptr || count < 0) {
        return false;
    }
    int length = data.Len();
    if (count > INT_MAX - 1 - length) {
        return false;
    }
    int needed = length + count + 1;
    char* text = const_cast<char*>(data.GetString());
    if (needed > m_DataCapacity) {
        BlockAllocator* arena = &m_Document->m_Arena;
        if (m_DataCapacity > 0 && arena->AttemptExpand(text, needed - m_DataCapacity)) {
            m_DataCapacity = needed;
        } else {
            int reserve = m_DataCapacity > INT_MAX / 2 ? INT_MAX : m_DataCapacity * 2;
            if (reserve < needed) {
                reserve = needed;
            }
            char* moved = static_cast<char*>(arena->Alloc(static_cast<unsigned long>(reserve)));
            if (moved == nullptr && reserve > needed) {
                reserve = needed;
                moved = static_cast<char*>(arena->Alloc(static_cast<unsigned long>(reserve)));
            }
            if (moved == nullptr) {
                return false;
            }
            memcpy(moved, text, static_cast<size_t>(length));
            text = moved;
            m_DataCapacity = reserve;
        }
    }
    memcpy(text + length, piece, static_cast<size_t>(count));
    text[length + count] = 0;
    data.SetValue(text, length + count);
    return true;
}

void VXMLElement::Encode(CStr& out) const
{
    out += "\n<";
    out.CoreAddChars(name.GetString(), static_cast<unsigned>(name.Len()));
    for (VXMLAttribute* attribute = attributes.BeginIteration(); attribute != nullptr;
         attribute = attributes.NextItem(attribute)) {
        attribute->Encode(out);
    }
    out += '>';
    AppendEscaped(out, data);
    for (VXMLElement* child = children.BeginIteration(); child != nullptr; child = children.NextItem(child)) {
        child->Encode(out);
    }
    if (children.Count() > 0) {
        out += '\n';
    }
    out += "</";
    out.CoreAddChars(name.GetString(), static_cast<unsigned>(name.Len()));
    out += '>';
}

long VXMLElement::EstimateEncodedSize() const
{
    long size = static_cast<long>(name.Len()) + data.Len() + 6;
    for (VXMLAttribute* attribute = attributes.BeginIteration(); attribute != nullptr;
         attribute = attributes.NextItem(attribute)) {
        size += attribute->EstimateEncodedSize();
    }
    for (VXMLElement* child = children.BeginIteration(); child != nullptr; child = children.NextItem(child)) {
        size += child->EstimateEncodedSize();
    }
    return size;
}

// ---------------------------------------------------------------------------------------------
// VXMLDoc

VXMLDoc::VXMLDoc()
    : currentParseElement(nullptr), m_Arena(kArenaBlockSize), m_Root(nullptr), m_Parser(nullptr),
      m_Error(XML_ERROR_NONE), m_StopReason(kNotStopped), m_Depth(0), m_ByteMarkerBase(0), m_MarkingPieces(false),
      m_EscapesMarked(0), m_MarkersRestored(0)
{
}

VXMLDoc::~VXMLDoc()
{
    if (m_Parser != nullptr) {
        XML_ParserFree(m_Parser);
        m_Parser = nullptr;
    }
    DestroyTree();
}

void VXMLDoc::DestroyTree()
{
    if (m_Root != nullptr) {
        delete m_Root;  // runs the destructors; the memory stays in the arena
        m_Root = nullptr;
    }
    currentParseElement = nullptr;
}

int VXMLDoc::ParseDocument(const char* text, bool namespaces)
{
    StartParse(namespaces);
    CStr decoded = XMLDecodeForParser(text, &m_ByteMarkerBase);
    if (!Feed(decoded.GetString(), decoded.GetLength(), false)) {
        // The text itself is left out of the line: documents carry passwords, keys and tickets.
        if (velmorDebugLevel >= 3) {
            unsigned long line = m_Parser != nullptr ? XML_GetCurrentLineNumber(m_Parser) : 0;
            unsigned long column = m_Parser != nullptr ? XML_GetCurrentColumnNumber(m_Parser) : 0;
            VAutoMutex lock(&debugLock);
            ExternDebugPrint("XML Parse failed: %s at line %lu, column %lu of %u bytes", GetErrorString(), line, column,
                             decoded.GetLength());
        }
        return 0;
    }
    return EndParse();
}

void VXMLDoc::StartParse(bool namespaces)
{
    if (m_Parser != nullptr) {
        XML_ParserFree(m_Parser);
        m_Parser = nullptr;
    }
    DestroyTree();
    m_Error = XML_ERROR_NONE;
    m_StopReason = kNotStopped;
    m_Depth = 0;
    m_ByteMarkerBase = 0;
    m_MarkingPieces = false;
    m_PieceCarry.Empty();
    m_EscapesMarked = 0;
    m_MarkersRestored = 0;
    // A separator of 0 joins the namespace URI and the local name with nothing between.
    m_Parser = namespaces ? XML_ParserCreateNS(nullptr, 0) : XML_ParserCreate(nullptr);
    if (m_Parser == nullptr) {
        m_Error = XML_ERROR_NO_MEMORY;
        return;
    }
    XML_SetUserData(m_Parser, this);
    XML_SetElementHandler(m_Parser, StartElementEvent, EndElementEvent);
    XML_SetCharacterDataHandler(m_Parser, CharacterDataEvent);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(m_Parser, kEntityExpansionThreshold);
}

// The pieces get the escaped bytes marked as ParseDocument's text does, but with a fixed block
// of private-use characters, since the whole text cannot be looked at first. Texts are restored
// only once an escape has been marked, so a document without escapes is read as it stands; and
// EndParse checks that the characters of the block that came back as bytes were exactly the
// escapes: a document that holds such characters of its own beside escapes fails rather than
// have them turned into bytes.
int VXMLDoc::ContinueParse(const char* piece)
{
    if (!m_MarkingPieces) {
        m_MarkingPieces = true;
        m_ByteMarkerBase = kXMLPieceMarkerBase;
    }
    if (piece != nullptr) {
        m_PieceCarry += piece;
    }
    size_t consumed = 0;
    int marked = 0;
    CStr text = XMLMarkEscapedBytes(m_PieceCarry, m_PieceCarry.GetLength(), false, &consumed, &marked);
    m_EscapesMarked += marked;
    m_PieceCarry.RemoveLeft(static_cast<unsigned>(consumed));
    return Feed(text.GetString(), text.GetLength(), false);
}

int VXMLDoc::EndParse()
{
    int result = 1;
    if (m_MarkingPieces && m_PieceCarry.NotEmpty()) {
        size_t consumed = 0;
        int marked = 0;
        CStr text = XMLMarkEscapedBytes(m_PieceCarry, m_PieceCarry.GetLength(), true, &consumed, &marked);
        m_EscapesMarked += marked;
        m_PieceCarry.Empty();
        result = Feed(text.GetString(), text.GetLength(), false);
    }
    result = result && Feed("", 0, true);
    if (result && m_MarkingPieces && m_MarkersRestored != m_EscapesMarked) {
        m_StopReason = kReservedCharacters;
        m_Error = XML_ERROR_ABORTED;
        result = 0;
    }
    if (m_Parser != nullptr) {
        XML_ParserFree(m_Parser);
        m_Parser = nullptr;
    }
    return result;
}

int VXMLDoc::Feed(const char* bytes, size_t length, bool final)
{
    if (m_Parser == nullptr) {
        // No parse in progress (or its parser could not be made).
        if (m_Error == XML_ERROR_NONE) {
            m_Error = XML_ERROR_FINISHED;
        }
        return 0;
    }
    if (m_StopReason != kNotStopped) {
        return 0;
    }
    if (bytes == nullptr) {
        bytes = "";
        length = 0;
    }
    for (;;) {
        size_t step = length > kMaxFeed ? kMaxFeed : length;
        bool last = step == length;
        if (XML_Parse(m_Parser, bytes, static_cast<int>(step), last && final) != XML_STATUS_OK) {
            m_Error = m_StopReason == kNoMemory ? XML_ERROR_NO_MEMORY : XML_GetErrorCode(m_Parser);
            return 0;
        }
        if (last) {
            break;
        }
        bytes += step;
        length -= step;
    }
    m_Error = XML_ERROR_NONE;
    return 1;
}

void VXMLDoc::StopParser(StopReason reason)
{
    m_StopReason = reason;
    if (m_Parser != nullptr) {
        XML_StopParser(m_Parser, XML_FALSE);
    }
}

const char* VXMLDoc::GetErrorString() const
{
    if (m_Error == XML_ERROR_NONE) {
        return "";
    }
    if (m_StopReason == kTooDeep) {
        return "elements nested too deeply";
    }
    if (m_StopReason == kReservedCharacters) {
        return "the document holds characters reserved for escaped bytes";
    }
    const char* text = XML_ErrorString(static_cast<XML_Error>(m_Error));
    return text != nullptr ? text : "unknown error";
}

// Nothing may leave these three by exception: it would unwind through expat's C frames. A
// failure stops the parser instead, and the parse step reports it.
void VXMLDoc::OnStartElement(const char* elementName, const char** attributePairs)
{
    if (m_StopReason != kNotStopped) {
        return;
    }
    if (m_Depth >= kMaxXMLNestingDepth) {
        StopParser(kTooDeep);
        return;
    }
    try {
        VXMLElement* element =
            new (&m_Arena) VXMLElement(this, currentParseElement, elementName, nullptr, attributePairs);
        if (RestoringBytes()) {
            for (VXMLAttribute* attribute = element->attributes.BeginIteration(); attribute != nullptr;
                 attribute = element->attributes.NextItem(attribute)) {
                RestoreEscapedBytes(attribute->value);
            }
        }
        if (currentParseElement != nullptr) {
            currentParseElement->AddChild(element);
        } else {
            m_Root = element;
        }
        currentParseElement = element;
        ++m_Depth;
    } catch (...) {
        StopParser(kNoMemory);
    }
}

void VXMLDoc::OnEndElement(const char*)
{
    if (m_StopReason != kNotStopped || currentParseElement == nullptr) {
        return;
    }
    // The text is complete only now: pieces of it come between the children.
    if (RestoringBytes()) {
        RestoreEscapedBytes(currentParseElement->data);
    }
    currentParseElement = currentParseElement->parent;
    --m_Depth;
}

bool VXMLDoc::RestoringBytes() const
{
    return m_ByteMarkerBase != 0 && (!m_MarkingPieces || m_EscapesMarked > 0);
}

// Texts and values are copies in the arena, never the static empty string when not empty, so
// they may be rewritten in place; the restored text is never longer.
void VXMLDoc::RestoreEscapedBytes(VXMLString& text)
{
    if (text.Len() == 0) {
        return;
    }
    char* bytes = const_cast<char*>(text.GetString());
    int restored = 0;
    text.SetValue(bytes, XMLRestoreEscapedBytes(bytes, text.Len(), m_ByteMarkerBase, &restored));
    m_MarkersRestored += restored;
}

void VXMLDoc::OnCharacterData(const char* piece, int count)
{
    if (m_StopReason != kNotStopped || currentParseElement == nullptr) {
        return;
    }
    if (!currentParseElement->SetCharacterData(piece, count)) {
        StopParser(kNoMemory);
    }
}

VXMLElement* VXMLDoc::GetElementByPath(const char* path) const
{
    return GetElementByPath(nullptr, path);
}

VXMLElement* VXMLDoc::GetElementByPath(VXMLElement* start, const char* path) const
{
    if (m_Root == nullptr || path == nullptr) {
        return nullptr;
    }
    VXMLElement* current = start;
    const char* cursor = path;
    for (;;) {
        const char* separator = strchr(cursor, '\\');
        size_t length = separator != nullptr ? static_cast<size_t>(separator - cursor) : strlen(cursor);
        if (length == 0 || length > kMaxPathNameLength) {
            return nullptr;
        }
        if (current == nullptr) {
            if (!EqualsIgnoringASCIICase(m_Root->name.GetString(), static_cast<size_t>(m_Root->name.Len()), cursor,
                                         length)) {
                return nullptr;
            }
            current = m_Root;
        } else {
            VXMLElement* found = nullptr;
            for (VXMLElement* child = current->children.BeginIteration(); child != nullptr;
                 child = current->children.NextItem(child)) {
                if (EqualsIgnoringASCIICase(child->name.GetString(), static_cast<size_t>(child->name.Len()), cursor,
                                            length)) {
                    current->children.CancelIteration();
                    found = child;
                    break;
                }
            }
            if (found == nullptr) {
                return nullptr;
            }
            current = found;
        }
        if (separator == nullptr) {
            return current;
        }
        cursor = separator + 1;
    }
}

VXMLElement* VXMLDoc::AddElement(VXMLElement* parentElement, const char* elementName, const char* text,
                                 const char** attributePairs)
{
    if (parentElement != nullptr) {
        return parentElement->AddChild(elementName, text, attributePairs);
    }
    if (m_Root == nullptr) {
        m_Root = new (&m_Arena) VXMLElement(this, nullptr, elementName, text, attributePairs);
        return m_Root;
    }
    return m_Root->AddChild(elementName, text, attributePairs);
}

CStr VXMLDoc::Encode() const
{
    if (m_Root == nullptr) {
        return CStr();
    }
    long estimate = 20 + m_Root->EstimateEncodedSize();
    CStr out(static_cast<unsigned>(estimate > (1L << 30) ? (1L << 30) : estimate));
    out += kDeclaration;
    m_Root->Encode(out);
    return out;
}

CStr VXMLDoc::EscapeXMLData(const char* text)
{
    return XMLEncode(text);
}

bool VXMLDoc::LoadFromFile(const char* path)
{
    FILE* file = path != nullptr ? fopen(path, "r") : nullptr;
    if (file == nullptr) {
        return false;
    }
    StartParse(true);
    // The bytes are fed with their count, so a NUL in the file is a parse error rather than
    // the silent end of a piece.
    char buffer[kFilePiece + 1];
    bool fed = true;
    for (;;) {
        size_t count = fread(buffer, 1, kFilePiece, file);
        if (count == 0) {
            break;
        }
        buffer[count] = 0;
        if (!Feed(buffer, count, false)) {
            fed = false;
            break;
        }
    }
    bool readFailed = ferror(file) != 0;
    int ended = EndParse();
    fclose(file);
    return fed && !readFailed && ended != 0;
}

bool VXMLDoc::SaveToFile(const char* path) const
{
    FILE* file = path != nullptr ? fopen(path, "w") : nullptr;
    if (file == nullptr) {
        return false;
    }
    CStr text = Encode();
    bool written = fwrite(text.GetString(), 1, text.GetLength(), file) == text.GetLength();
    // A full disk shows only at the flush: a short file must not be reported as saved.
    bool closed = fclose(file) == 0;
    return written && closed;
}
