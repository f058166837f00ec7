// libFuzzer target for the readers of RPC documents, which take text from outside (the
// monitor, the relay): a method call read by position (VXRMethodCall::Deserialize) and by name
// (parsed into the call's own document, as the dispatcher does), and a method response with its
// fault and named results. Every failure must be a CVException; anything else is a finding.
//
// Besides crashes and sanitizer reports it checks one property: a value read from the input
// and written again reads back to the same text (the written form is stable).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "CVException.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRSerializer.h"
#include "VelmorXML.h"

namespace {

const char* const kNames[] = {"objectHandle", "return", "path", "s", "x", ""};

void CheckRewriteIsStable(VXRValue& value)
{
    CStr first("<value>");
    value.SerializeTo(first);
    first += "</value>";
    VXMLDoc document;
    if (!document.ParseDocument(first, true)) {
        // Control characters are written in a form that the whole parse refuses.
        return;
    }
    std::unique_ptr<VXRValue> again(VXRValue::Deserialize(document.GetRootElement()));
    CStr second("<value>");
    again->SerializeTo(second);
    second += "</value>";
    if (first != second) {
        __builtin_trap();
    }
}

class AnyList : public VXRDirectlySerializable {
public:
    void SerializeTo(CStr&) override {}
    void DeserializeFrom(VXMLElement* element) override
    {
        VXMLElement* data = MoveToArrayData(element);
        if (data == nullptr) {
            return;
        }
        for (VXMLElement* item = data->children.BeginIteration(); item != nullptr;
             item = data->children.NextItem(item)) {
            try {
                VXMLElement* members = item->GetChildByName("struct");
                if (members == nullptr) {
                    continue;
                }
                for (VXMLElement* m = members->children.BeginIteration(); m != nullptr;
                     m = members->children.NextItem(m)) {
                    VXMLElement* value = m->GetChildByName("value");
                    if (value == nullptr) {
                        continue;
                    }
                    try {
                        DeserializeInt64(value);
                    } catch (const CVException&) {
                    }
                    try {
                        DeserializeString(value);
                    } catch (const CVException&) {
                    }
                }
            } catch (const CVException&) {
            }
        }
    }
};

void ReadByName(const VXRParameterized& reader)
{
    for (const char* name : kNames) {
        try {
            if (!reader.ContainsParam(name)) {
                continue;
            }
        } catch (const CVException&) {
            continue;
        }
        try {
            reader.GetIntParam(name);
        } catch (const CVException&) {
        }
        try {
            reader.GetInt64Param(name);
        } catch (const CVException&) {
        }
        try {
            reader.GetBoolParam(name);
        } catch (const CVException&) {
        }
        try {
            reader.GetDoubleParam(name);
        } catch (const CVException&) {
        }
        try {
            reader.GetStringParam(name);
        } catch (const CVException&) {
        }
        try {
            AnyList list;
            reader.GetObjectParam(name, &list);
        } catch (const CVException&) {
        }
        try {
            std::unique_ptr<VXRValue> value(reader.GetValueParam(name));
            CheckRewriteIsStable(*value);
        } catch (const CVException&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The readers take C strings: the text ends at the first NUL, as it would for every caller.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* input = text.c_str();

    try {
        std::unique_ptr<VXRMethodCall> call(VXRMethodCall::Deserialize(input));
        const VelmorArray<VXRValue, VNullMutex>& values = call->GetValues();
        for (int i = 0; i < values.Count(); ++i) {
            CheckRewriteIsStable(*values.GetAt(i));
        }
    } catch (const CVException&) {
    }

    // The dispatcher's way: parse into the call's own document, then read by name.
    VXRMethodCall call;
    if (call.GetDocument().ParseDocument(input, false)) {
        VXMLElement* methodName = call.GetDocument().GetElementByPath("methodCall\\methodName");
        VXMLElement* params = call.GetDocument().GetElementByPath("methodCall\\params");
        if (methodName != nullptr && params != nullptr) {
            try {
                call.SetMethodName(methodName->GetData());
                call.SetXmlParamSource(params);
                ReadByName(call);
            } catch (const CVException&) {
            }
        }
    }

    VXRMethodResponse response;
    try {
        response.Deserialize(input);
        ReadByName(response);
    } catch (const CVException&) {
    }
    return 0;
}
