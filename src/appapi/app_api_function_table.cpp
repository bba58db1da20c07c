/*
 * Holds two parallel tables indexed by AppApiSlot: the name to look up for each slot, and the
 * group that picks the status when it is missing.
 */
#include "appapi/app_api_function_table.h"

namespace qel {

// Must follow the enum's order: with two names swapped, binding still succeeds but the accessors
// cast the wrong export.
const char* const kAppApiExportNames[kAppApiSlotCount] = {
    "VAppApi_Initialize",
    "VAppApi_Terminate",
    "VAppApi_Update",
    "VAppApi_Delete",
    "VAppApi_StartTransaction",
    "VAppApi_CommitTransaction",
    "VAppApi_CancelTransaction",
    "VAppApi_RegisterCallback",
    "VAppApi_UnregisterCallback",
    "VAppApi_SetConnectionWaiting",
    "VAppApi_ReportPossibleActions",
    "VAppApi_ReportActionProgress",
    "VAppApi_ReportActionResult",
    "VAppApi_RegisterActionCallback",
    "VAppApi_RegisterMessageCallback",
    "VAppApi_SendResponseToMessage",
    "VAppApi_RegisterReloadCallback",
    "VAppApi_UnregisterReloadCallback",
    "VAppApi_UnregisterActionCallback",
    "VAppApi_DoVorAction",
    "VAppApi_CancelVorAction",
    "VAppApi_RegisterRemoveCallback",
    "VAppApi_UnregisterRemoveCallback",
    "VAppApi_GetData",
};

// Slots 0 to 8 are group 1 and slot 9 is group 2.
const uint8_t kAppApiExportGroups[kAppApiSlotCount] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 3, 3, 3, 4, 4, 5, 5, 6, 7, 7, 8, 8, 9,
};

} // namespace qel
