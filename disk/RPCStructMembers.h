// The walk over the members of one RPC struct that the disk layer's direct-route records
// (listings, operation reports) share when they read themselves back. Internal to the disk
// layer's sources; not a general RPC reader (VXRValue.h is that).
//
// Each child element of "<struct>" is one "<member>" with a "<name>" and a "<value>" child.
// The input comes from the other side of the RPC boundary, so a member that lacks either child
// fails with xXMLParseFailed rather than being guessed at.
#pragma once

#include "CVException.h"
#include "VelmorXML.h"

// Calls visit(name, valueElement) for every member of `structElement` in document order.
// `record` names the record being read in the failure message ("listing entry").
template <class Visitor> void ForEachRPCStructMember(VXMLElement* structElement, const char* record, Visitor visit)
{
    for (VXMLElement* member = structElement->children.GetFirst(); member != nullptr; member = member->m_Next[0]) {
        VXMLElement* name = member->GetChildByName("name");
        VXMLElement* value = member->GetChildByName("value");
        if (name == nullptr || value == nullptr) {
            CV_THROW_FORMAT(xXMLParseFailed, "Malformed %s: a struct member has no name or no value", record);
        }
        visit(name->GetData(), value);
    }
}
