// The two types of the online disk layer that the foundation only passes along: the report of
// running and pending operations, and the kind of an operation on an online disk.
//
// The foundation names them and nothing more: the task list hands a report to its tasks, which
// fill it in, and an operation log record stores a kind as a signed 32-bit number. Neither
// reads a field or gives a kind a meaning. The online disk layer completes both: it defines
// `class OperationReport` and repeats `enum OperationType : int32_t` with its values and
// their display texts, so each is written once, there.
#pragma once

#include <cstdint>

class OperationReport;

// Opaque here: the fixed underlying type makes it a complete type that can be stored, compared
// and converted to and from int32_t before the online disk layer lists its values.
enum OperationType : int32_t;
static_assert(sizeof(OperationType) == sizeof(int32_t), "an operation kind is stored as a signed 32-bit number");
