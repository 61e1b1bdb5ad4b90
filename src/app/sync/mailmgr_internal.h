// What the MailMgr sources share and nobody else needs.
#ifndef PV_APP_SYNC_MAILMGR_INTERNAL_H
#define PV_APP_SYNC_MAILMGR_INTERNAL_H

#include "app/sync/mailcache.h"

constexpr const char kRollbackTransaction[] = "ROLLBACK TRANSACTION";

#endif  // PV_APP_SYNC_MAILMGR_INTERNAL_H
