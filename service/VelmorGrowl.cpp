// Desktop notices through libnotify (see VelmorGrowl.h).
#include "VelmorGrowl.h"

#include <libnotify/notify.h>

#include "VelmorDebug.h"

// Hands short notices to the desktop through one object made on first use. Notify applies the
// on/off switch and then calls the virtual OnNotify, whose libnotify form builds, shows and
// releases a single notification per call.
VelmorGrowl* VelmorGrowl::instance = nullptr;

VelmorGrowl* VelmorGrowl::Instance()
{
    if (instance == nullptr) {
        instance = new VelmorGrowlUnix();  // kept until the process ends
    }
    return instance;
}

VelmorGrowl* VelmorGrowl::SetInstanceForTesting(VelmorGrowl* stand)
{
    // Swaps the pointer without deleting either object. After a null stand, the next Instance()
    // makes a new VelmorGrowlUnix.
    VelmorGrowl* previous = instance;
    instance = stand;
    return previous;
}

void VelmorGrowl::Notify(CStr title, CStr text, CStr category, int priority)
{
    if (!m_Enabled) {
        return;
    }
    OnNotify(title, text, category, priority);
}

// The result of this one attempt is kept: after a failure OnNotify returns early each time, with
// no second try.
VelmorGrowlUnix::VelmorGrowlUnix() : m_Initialised(notify_init("Corvane") != FALSE)
{
    if (!m_Initialised) {
        VELMOR_DEBUG_PRINT(4, "Desktop notifications are unavailable: libnotify could not be initialised.");
    }
}

void VelmorGrowlUnix::OnNotify(CStr title, CStr text, CStr category, int)
{
    if (!m_Initialised) {
        return;
    }
    NotifyNotification* notice = notify_notification_new(title, text, nullptr);
    if (notice == nullptr) {
        return;
    }
    notify_notification_set_timeout(notice, 3000);
    notify_notification_set_category(notice, category);
    notify_notification_set_urgency(notice, NOTIFY_URGENCY_NORMAL);
    GError* error = nullptr;
    if (!notify_notification_show(notice, &error)) {
        // No session bus or no notification daemon: the desktop has nowhere to show it.
        VELMOR_DEBUG_PRINT(4, "Unable to show a desktop notification: %s",
                           error != nullptr ? error->message : "unknown reason");
    }
    // A GError filled in by a failed show belongs to the caller.
    if (error != nullptr) {
        g_error_free(error);
    }
    g_object_unref(G_OBJECT(notice));
}
