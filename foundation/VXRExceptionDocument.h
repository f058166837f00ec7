// The XML document in which a CVException crosses the RPC boundary whole: code, name,
// message, HTTP and server fields, the trail and the nested chain. It travels as the fault
// string of a fault response, as the data of "exception" events, and as the value of result
// parameters such as "lastException". The reader that rebuilds the exception lives with the
// RPC transport.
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
#pragma once

#include "CStrMgr.h"

class CVException;

// The document of the exception and, nested inside it, of its whole chain.
CStr ExceptionToXMLDocument(const CVException& exception);
