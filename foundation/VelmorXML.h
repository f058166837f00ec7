// The XML document model: a VXMLDoc holds one document as a tree of VXMLElement objects with
// their VXMLAttribute objects, filled by the expat parser (a whole text, a text fed in pieces,
// or a file) or by code, and written back as text by Encode. ParseOutXMLList turns a document
// whose root holds one element per record into a list of records.
//
// Memory: every element, attribute, name and text lives in the document's own arena
// (BlockAllocator); names are interned once per document. Nothing is freed before the document
// is destroyed: a new parse drops the old tree (its destructors run) but keeps its memory, and
// every pointer into a document stays valid until the document is gone.
//
// The text form the system writes (Encode):
//
//     <?xml version="1.0" encoding="utf-8" ?>          declaration, then for each element:
//     \n<name a="v" ...>text                            a line break before every start tag,
//     \n<child>...</child>                              no indentation, texts and values
//     \n</name>                                         through XMLEncode when they need it;
//                                                       the line break before an end tag only
//                                                       when the element has children, and
//                                                       never the empty-element form.
//
// Bytes XML cannot carry, control characters other than tab, line feed and carriage return and
// bytes that are not UTF-8, are written as escaped references ("&amp;#x1;", "&amp;#xdce9;";
// XMLEncode). ParseDocument and the incremental parse turn those escapes back into their bytes
// in texts and attribute values; ParseDocument also turns every other "&amp;#x" into "&#x"
// before parsing, while LoadFromFile and the incremental parse see the rest of the text as it
// stands. Texts and values may so hold bytes that are not UTF-8. The text of an element with
// children holds the line breaks that separate them.
//
// Outside input: tree building is iterative, and a document nested deeper than
// kMaxXMLNestingDepth fails to parse, so no recursion over a parsed tree (destruction, Encode,
// the readers of other modules) can exhaust the stack. Entity expansion is bounded by expat's
// amplification limit, and element texts grow geometrically, so memory stays proportional to
// the input.
//
// Not thread-safe: a document, its parser and its tree are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "BlockAllocator.h"
#include "CStrMgr.h"
#include "CVException.h"
#include "StringDeDuper.h"
#include "VFastMutex.h"
#include "VelmorList.h"

struct XML_ParserStruct;
class VXMLDoc;

// Elements nested deeper than this make a parse fail. Far above anything the system writes,
// far below what would strain a thread's stack when the tree is walked recursively.
const int kMaxXMLNestingDepth = 1000;

// A non-owning view of a zero-terminated UTF-8 text owned by a document's arena (or the static
// empty string): never null.
class VXMLString {
public:
    VXMLString() : m_Length(0), m_Text("") {}

    // Null gives the empty string.
    void SetValue(const char* text);
    // `text` must be terminated at `length`.
    void SetValue(const char* text, int length);

    int Len() const { return m_Length; }
    const char* GetString() const { return m_Text; }
    operator char const*() const { return m_Text; }
    CStr Cstr() const { return CStr(m_Text, 0); }
    bool IsEmpty() const { return m_Text[0] == 0; }

    // Equal when lengths and bytes are equal (case-sensitive); a null text is never equal.
    bool operator==(const VXMLString& other) const;
    bool operator!=(const VXMLString& other) const { return !(*this == other); }
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }

private:
    int32_t m_Length;
    const char* m_Text;
};

inline bool operator==(const char* text, const VXMLString& s)
{
    return s == text;
}
inline bool operator!=(const char* text, const VXMLString& s)
{
    return !(s == text);
}

// One attribute: interned name, value copied into the arena. Made only in a document's arena.
class VXMLAttribute {
public:
    VXMLAttribute(VXMLDoc* document, const char* attributeName, const char* attributeValue);

    // Appends ` name="value"`, the value through XMLEncode when it needs it.
    void Encode(CStr& out) const;
    long EstimateEncodedSize() const;

    static void* operator new(size_t size, BlockAllocator* arena);
    // Arena memory is never given back one piece at a time.
    static void operator delete(void*) {}
    static void operator delete(void*, BlockAllocator*) {}

    VXMLString name;
    VXMLString value;
    VXMLAttribute* m_Next[1] = {nullptr};
    VXMLAttribute* m_Prev[1] = {nullptr};
};

// One element. Other modules read `name`, `data` and `children` directly; all three are in
// document order and belong to the document.
class VXMLElement {
public:
    // `text` (may be null) is kept as given, UTF-8 or not;
    // `attributes` is null or a null-terminated array of name and value pairs. The element is
    // not attached to `parentElement`. Made only in a document's arena (operator new below).
    VXMLElement(VXMLDoc* document, VXMLElement* parentElement, const char* elementName, const char* text,
                const char** attributePairs);
    // Destroys every descendant and attribute; frees nothing.
    ~VXMLElement();
    VXMLElement(const VXMLElement&) = delete;
    VXMLElement& operator=(const VXMLElement&) = delete;

    // A new element of the same document, appended to this one's children.
    VXMLElement* AddChild(const char* childName, const char* text, const char** attributePairs);
    // Appends an element made for this parent (its parent field is set at its construction).
    void AddChild(VXMLElement* child);

    // The first child whose name equals `childName`, ignoring the case of ASCII letters.
    VXMLElement* GetChildByName(const char* childName) const;
    // The value of the first attribute so named (ignoring case), else `defaultValue`.
    const char* GetAttributeValue(const char* attributeName, const char* defaultValue) const;
    // The text: every piece of character data directly inside the element, white space
    // between children included. Never null.
    const char* GetData() const { return data.GetString(); }

    // Appends `count` bytes to the text. False (text unchanged) when memory runs out.
    bool SetCharacterData(const char* piece, int count);

    void Encode(CStr& out) const;
    long EstimateEncodedSize() const;

    static void* operator new(size_t size, BlockAllocator* arena);
    static void operator delete(void*) {}
    static void operator delete(void*, BlockAllocator*) {}

    VXMLString name;
    VXMLString data;
    VXMLElement* parent;
    VelmorList<VXMLAttribute, VNullMutex, 0> attributes;
    VelmorList<VXMLElement, VNullMutex, 0> children;
    VXMLElement* m_Next[1] = {nullptr};
    VXMLElement* m_Prev[1] = {nullptr};

private:
    VXMLDoc* m_Document;
    // Bytes reserved for the text, terminator included; 0 while the text is the static empty
    // string, which must never be written to.
    int m_DataCapacity;
};

class VXMLDoc {
public:
    VXMLDoc();
    ~VXMLDoc();
    VXMLDoc(const VXMLDoc&) = delete;
    VXMLDoc& operator=(const VXMLDoc&) = delete;

    // Parses a whole text (after turning "&amp;#x" into "&#x", escaped bytes back into bytes)
    // into the document, replacing any earlier tree; `namespaces` makes each name the namespace URI directly followed by the
    // local name. 1 on success, 0 on failure (GetErrorString says why).
    int ParseDocument(const char* text, bool namespaces);

    // Incremental parse of zero-terminated pieces fed in order; the tree grows with every
    // piece. ContinueParse and EndParse return 1 on success and 0 on failure.
    void StartParse(bool namespaces);
    int ContinueParse(const char* piece);
    int EndParse();

    // The parser's text for the error of the last parse step; empty when it succeeded.
    const char* GetErrorString() const;

    VXMLElement* GetRootElement() const { return m_Root; }
    // Names separated by backslashes, compared ignoring ASCII case. From the document, the
    // first name is the root's; from `start`, the first name is a child of `start`. Null when a
    // name matches nothing (an empty name never matches).
    VXMLElement* GetElementByPath(const char* path) const;
    VXMLElement* GetElementByPath(VXMLElement* start, const char* path) const;

    // With a null parent the element becomes the root when there is none, else a child of the
    // root. A parent may only be given when the document has a root.
    VXMLElement* AddElement(VXMLElement* parentElement, const char* elementName, const char* text,
                            const char** attributePairs);

    // The declaration and the root's form; empty when there is no root.
    CStr Encode() const;
    static CStr EscapeXMLData(const char* text);

    // Parses a file as it stands (no "&amp;#x" rewrite), always with namespace processing.
    bool LoadFromFile(const char* path);
    // Writes Encode() to the file, replacing it. False when it cannot be opened or written.
    bool SaveToFile(const char* path) const;

    // For diagnostics and tests: the arena that holds the tree.
    const BlockAllocator& GetArena() const { return m_Arena; }

    // Parser events, forwarded from expat.
    void OnStartElement(const char* elementName, const char** attributePairs);
    void OnEndElement(const char* elementName);
    void OnCharacterData(const char* piece, int count);

    // The innermost open element during a parse, null outside one.
    VXMLElement* currentParseElement;

private:
    friend class VXMLElement;
    friend class VXMLAttribute;

    enum StopReason { kNotStopped, kTooDeep, kNoMemory, kReservedCharacters };

    int Feed(const char* bytes, size_t length, bool final);
    void StopParser(StopReason reason);
    void DestroyTree();
    bool RestoringBytes() const;
    void RestoreEscapedBytes(VXMLString& text);

    // Declared before every member that points into it, so that it is destroyed after them.
    BlockAllocator m_Arena;
    StringDeDuper m_Names;
    VXMLElement* m_Root;
    XML_ParserStruct* m_Parser;
    int m_Error;
    StopReason m_StopReason;
    int m_Depth;
    // Of the parse in progress: the first of the private-use characters that stand for escaped
    // bytes (XMLDecodeForParser), 0 when none do.
    uint32_t m_ByteMarkerBase;
    // Of an incremental parse: the end of the pieces that may hold a cut escape, and how many
    // escapes were marked and how many characters came back as bytes.
    bool m_MarkingPieces;
    CStr m_PieceCarry;
    int m_EscapesMarked;
    int m_MarkersRestored;
};

// Builds a list of records from a text whose root holds one element per record: each child of
// the root, in order, becomes a new T (default-constructed, then T::LoadFromXML(child)). The
// root's own name plays no part. L is the list type (a VelmorList of T, or a class derived from
// one). The caller owns the list and its items. Throws xXMLParseFailed
// when the text does not parse; an exception from LoadFromXML passes through (the records made
// so far are freed).
template <class T, class L = VelmorList<T, VNullMutex, 0>> L* ParseOutXMLList(CStr& text)
{
    VXMLDoc document;
    if (!document.ParseDocument(text, true)) {
        CV_THROW_FORMAT(xXMLParseFailed, "Unable to parse list: %s", document.GetErrorString());
    }
    std::unique_ptr<L> list(new L);
    VXMLElement* root = document.GetRootElement();
    if (root == nullptr) {
        return list.release();
    }
    try {
        for (VXMLElement* child = root->children.BeginIteration(); child != nullptr;
             child = root->children.NextItem(child)) {
            std::unique_ptr<T> record(new T);
            record->LoadFromXML(child);
            list->PutRear(record.release());
        }
    } catch (...) {
        list->Clear(true);
        throw;
    }
    return list.release();
}
