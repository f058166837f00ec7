// Small helpers of the disk layer's tests: reading an RPC value text into a parsed "value"
// element, and catching the CVException that a call throws.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "CVException.h"
#include "VelmorXML.h"

namespace disktest {

// A parsed "<value>" element around the given value text (what SerializeTo writes).
class ParsedValue {
public:
    explicit ParsedValue(const std::string& valueContent)
    {
        const std::string text = "<value>" + valueContent + "</value>";
        m_Parsed = m_Document.ParseDocument(text.c_str(), false) == 1;
    }
    bool Ok() const { return m_Parsed && m_Document.GetRootElement() != nullptr; }
    VXMLElement* Element() const { return m_Document.GetRootElement(); }

private:
    VXMLDoc m_Document;
    bool m_Parsed = false;
};

// The code of the CVException that `call` throws; 0 when it throws none.
inline int ThrownCode(const std::function<void()>& call, std::string* message = nullptr)
{
    try {
        call();
    } catch (const CVException& e) {
        if (message != nullptr) {
            *message = e.errorDetails.GetString();
        }
        return static_cast<int>(e.code);
    }
    return 0;
}

}  // namespace disktest
