// The exception type: construction, deep copies, the trail and the chain look-ups.
#include "CVException.h"

#include <string.h>
#include <time.h>

#include "VFastMutex.h"
#include "VelmorDebug.h"

namespace {

// Builds, copies, searches and describes exceptions. The constructors here funnel into Init,
// directly or through CopyFrom, and Init reports an exception to the debug sink unless it is a
// copy. An exception owns two heap structures, the nested chain and the trail behind its origin;
// Init overwrites both pointers without freeing, so ReleaseOwned has to run first on an object
// that already holds some. The look-ups walk the nested chain from the outermost exception inwards
// and only read it.
struct CodeName {
    int code;
    const char* name;
};

// Expanded from the same list as the enumeration, with #name turning each identifier into its
// text, so a code and its name cannot drift apart.
const CodeName kCodeNames[] = {
#define X(name, number) {number, #name},
#include "CVExceptionCodes.def"
#undef X
};

}  // namespace

// A linear search; the result points at a string literal, so callers may keep it and must not free
// it.
const char* GetExceptionCodeName(int code)
{
    for (const CodeName& entry : kCodeNames) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return nullptr;
}

// The match is exact and case-sensitive, and a null name gives the same 0 as an unknown one.
int GetExceptionCodeFromName(const char* name)
{
    if (name == nullptr) {
        return 0;
    }
    for (const CodeName& entry : kCodeNames) {
        if (strcmp(entry.name, name) == 0) {
            return entry.code;
        }
    }
    return 0;
}

long CVException::currentExceptionActivityID = 0;

CVException::CVException() : nestedException(nullptr)
{
    Init(xFailed, "", 0, "", "", nullptr, false, 0);
}

CVException::CVException(CVExceptionCode code) : nestedException(nullptr)
{
    Init(code, "", 0, "", "", nullptr, false, 0);
}

CVException::CVException(CVExceptionCode code, const char* file, int line, const char* function, const char* name)
    : nestedException(nullptr)
{
    Init(code, file, line, function, name, nullptr, false, 0);
}

CVException::CVException(CVExceptionCode code, const char* file, int line, const char* function, const char* name,
                         const CVException* nested)
    : nestedException(nullptr)
{
    Init(code, file, line, function, name, nested, false, 0);
}

// The message is set in the initializer list because Init already hands the finished exception to
// the report, and Init leaves errorDetails alone.
CVException::CVException(CVExceptionCode code, const char* file, int line, const char* function, const char* name,
                         const CVException* nested, const char* message)
    : nestedException(nullptr), errorDetails(message)
{
    Init(code, file, line, function, name, nested, false, 0);
}

CVException::CVException(const CVException& other) : nestedException(nullptr) { CopyFrom(other); }

CVException& CVException::operator=(const CVException& other)
{
    if (this != &other) {
        CVException copy(other);  // deep copy first: other may live inside this chain
        // If the deep copy above throws, this point is not reached and the object keeps its old
        // contents.
        ReleaseOwned();
        CopyFrom(copy);
    }
    return *this;
}

CVException::~CVException() { ReleaseOwned(); }

// Deleting the nested exception runs its destructor, which frees the rest of that chain in turn.
// Trail entries have no destructor that follows next, so they are freed one by one. The pointers
// are cleared because assignment goes on using the object.
void CVException::ReleaseOwned()
{
    delete nestedException;
    nestedException = nullptr;
    _CVStack* entry = origin.next;
    while (entry != nullptr) {
        _CVStack* next = entry->next;
        delete entry;
        entry = next;
    }
    origin.next = nullptr;
    lastFrame = nullptr;
}

// Expects an object that owns nothing yet. Init must come first: it resets the activity number and
// stamps the current time, which the assignments after it replace with the source's values.
void CVException::CopyFrom(const CVException& other)
{
    Init(other.code, other.origin.file, other.origin.line, other.origin.function, other.codeString,
         other.nestedException, true, other.resultCode);
    headers = other.headers;
    body = other.body;
    serverCode = other.serverCode;
    serverMessage = other.serverMessage;
    serverTime = other.serverTime;
    exceptionActivityID = other.exceptionActivityID;
    exceptionTime = other.exceptionTime;
    errorDetails = other.errorDetails;
    // Starts behind the origin, which Init has already copied; appending at the tail keeps the
    // order of the trail.
    for (const _CVStack* entry = other.origin.next; entry != nullptr; entry = entry->next) {
        AddStackTrace(entry->file, entry->line, entry->function);
    }
}

void CVException::Init(CVExceptionCode newCode, const char* file, int line, const char* function, const char* name,
                       const CVException* nested, bool isCopy, int status)
{
    exceptionActivityID = 0;
    code = newCode;
    origin.function = function;
    origin.file = file;
    origin.line = line;
    origin.next = nullptr;
    lastFrame = nullptr;
    codeString = name;
    exceptionTime = static_cast<int64_t>(time(nullptr));
    // The caller keeps its own nested exception; this object owns a deep copy, made through the
    // copy constructor and therefore not reported a second time.
    nestedException = nested ? nested->Copy() : nullptr;
    resultCode = status;
    if (!isCopy) {
        // Called directly rather than through a hook that the sink would have to install: the
        // report must work in every program that makes exceptions, with nothing to set up.
        ReportExceptionConstruction(*this);
    }
}

void CVException::AddStackTrace(const char* file, int line, const char* function)
{
    _CVStack* entry = new _CVStack;
    entry->file = file;
    entry->line = line;
    entry->function = function;
    // With origin, A and B chained, lastFrame is B, so the next entry goes behind B without
    // walking from the origin.
    _CVStack* last = lastFrame != nullptr ? lastFrame : &origin;
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = entry;
    lastFrame = entry;
}

const char* CVException::what() const noexcept
{
    try {
        CStr text;
        for (const CVException* exception = this; exception != nullptr; exception = exception->nestedException) {
            if (exception != this) {
                text += "; inside: ";
            }
            // An exception built from a code alone has an empty codeString, so its name comes from
            // the table.
            const char* name = exception->codeString.NotEmpty() ? exception->codeString.GetString()
                                                                : GetExceptionCodeName(exception->code);
            CStr part;
            part.Format("%s (%d): %s", name != nullptr ? name : "unknown code", static_cast<int>(exception->code),
                        exception->errorDetails.IsEmpty() ? "(no message)" : exception->errorDetails.GetString());
            text += part;
            if (exception->origin.file.NotEmpty()) {
                part.Format(" [%s:%d]", exception->origin.file.GetString(), static_cast<int>(exception->origin.line));
                text += part;
            }
        }
        // The text is kept in a member because the local string dies on return, while the caller
        // still holds the pointer.
        description = text;
        return description.GetString();
    } catch (...) {
        // Out of memory while describing a failure: the code's name still says what it was.
        return codeString.GetString();
    }
}

CVException* CVException::Copy() const { return new CVException(*this); }

// The outermost match wins. The result still belongs to the chain, so it must not be deleted and
// dies with this exception.
CVException* CVException::FindNestedException(CVExceptionCode wanted)
{
    for (CVException* exception = this; exception != nullptr; exception = exception->nestedException) {
        if (exception->code == wanted) {
            return exception;
        }
    }
    return nullptr;
}

const CVException* CVException::FindNestedException(CVExceptionCode wanted) const
{
    // Casting const away is sound here because the other overload changes nothing, and the result
    // becomes const again on return.
    return const_cast<CVException*>(this)->FindNestedException(wanted);
}

bool CVException::IsConnectionException() const
{
    for (const CVException* exception = this; exception != nullptr; exception = exception->nestedException) {
        switch (exception->code) {
        case xDNSLookupFailed:
        case xConnectFailed:
        case xSendDisconnected:
        case xRecvDisconnected:
        case xSocketTimeout:
        case xSSLConnectFailed:
        case xHTTPRequestFailed:
            return true;
        default:
            break;
        }
    }
    return false;
}

// Independent of IsConnectionException: xFolderNotEmpty wrapping xSocketTimeout makes both true,
// so a caller that uses both must decide which one counts first.
bool CVException::IsNonRetriableException() const
{
    for (const CVException* exception = this; exception != nullptr; exception = exception->nestedException) {
        switch (exception->code) {
        case xOperationAborted:
        case xUnknownEncryptionKey:
        case xFileTooLarge:
        // Another client's files in the folder stay until a user deletes them.
        case xFolderNotEmpty:
            return true;
        default:
            break;
        }
    }
    return false;
}

// Returns a reference to a member, valid only as long as the exception; it is empty when neither
// field was set.
const CStr& CVException::GetExceptionLookupCode() const
{
    return serverCode.NotEmpty() ? serverCode : codeString;
}

int CVException::AllocateExceptionActivityID()
{
    // The increment is atomic and returns the new value, so concurrent callers get different
    // numbers and a counter at 0 yields 1.
    return static_cast<int>(InterlockedIncrement(&currentExceptionActivityID));
}
