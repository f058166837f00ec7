// The XML document in which a CVException crosses the RPC boundary whole: code, name,
// message, HTTP and server fields, the trail and the nested chain. It travels as the fault
// string of a fault response, as the data of "exception" events, and as the value of result
// parameters such as "lastException". The writer and the reader both live here; the RPC
// transport rebuilds a received fault with the reader (VXRException).
//
// Format (no declaration, no whitespace between elements; texts through XMLEncode):
//
//   <exception><params>
//   <param type="int" name="code" value="%d" />
//   <param type="string" name="codeString" value="%s" />
//   <param type="string" name="errorDetails" value="%s" />
//   <param type="int" name="exceptionActivityID" value="%d" />
//   <param type="long" name="exceptionTime" value="%ld" />
//   <param type="int" name="resultCode" value="%d" />
//   <param type="string" name="headers" value="%s" />
//   <param type="string" name="body" value="%s" />
//   <param type="string" name="serverCode" value="%s" />
//   <param type="string" name="serverMessage" value="%s" />
//   <param type="string" name="serverTime" value="%s" />
//   </params><stackFrames>
//   <frame file="%s" line="%d" function="%s" />    one per trail entry, the origin first
//   </stackFrames>
//   [<nestedException><exception>...</exception></nestedException>]
//   </exception>
//
// Reading. The document comes from the other side of the RPC boundary, so nothing in it is
// trusted: params are found by their name attribute (names not in the table are ignored, a
// later param of the same name wins), each must carry the type of the table, "int" and "long"
// values are decimal texts read as strtol and strtoll read them (no digits give 0), texts are
// taken as they stand. "params" and "stackFrames" are required; the frames may be any child
// elements, the first gives the origin and the others the trail in order; frames past the 256th
// are not read. A "nestedException"
// must hold an "exception" element. The chain is walked without recursion; its depth is bounded
// by the XML parser's nesting limit (kMaxXMLNestingDepth).
#pragma once

#include "CStrMgr.h"

class CVException;
class VXMLElement;

// The document of the exception and, nested inside it, of its whole chain.
CStr ExceptionToXMLDocument(const CVException& exception);

// Fills `exception` from the document whose root element is `root`: the param fields, the
// origin and the trail from the frames, and a nested chain of new CVExceptions (owned by
// `exception`, replacing any nested exception it had). `exception` should be freshly made: the
// frames' trail entries are appended to the trail it has. Throws xXMLParseFailed with an empty
// message when "params" or "stackFrames" is missing, a param of the table carries another type,
// or a "nestedException" holds no "exception"; what was read up to then stays in `exception`.
void ReadExceptionDocument(const VXMLElement* root, CVException& exception);
