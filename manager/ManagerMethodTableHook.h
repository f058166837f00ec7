// ManagerMethodTableHook: the registration point through which the manager's RPC dispatch reaches
// the "mgr." method table. The table lives in the RPC library, above the manager; the process
// that serves calls installs it once at start-up, before any call can arrive.
#pragma once

class ICVManager;
class VXRMethodCall;
class VXRMethodResponse;

class ManagerMethodTableHook {
public:
    virtual ~ManagerMethodTableHook() = default;
    // Runs the method the call names on the manager and fills the response; an unknown name
    // throws xMethodNotFound (114), as every failure of the handler is thrown to the dispatcher.
    virtual void Dispatch(ICVManager* manager, VXRMethodCall* call, VXRMethodResponse* response) = 0;
};

namespace manager_method_table_detail {
inline ManagerMethodTableHook*& Slot()
{
    static ManagerMethodTableHook* table = nullptr;
    return table;
}
}  // namespace manager_method_table_detail

// Not owned; null removes the table. Set before calls are served (no lock).
inline void SetManagerMethodTable(ManagerMethodTableHook* table) { manager_method_table_detail::Slot() = table; }
inline ManagerMethodTableHook* GetManagerMethodTable() { return manager_method_table_detail::Slot(); }
