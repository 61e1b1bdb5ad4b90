// The request dispatcher of the web service: for every parsed request it
// refuses foreign sites, other users and handler requests that a browser
// would show as a page, answers the static paths itself
// (resource store pages, contact photos, attachment pictures) and hands
// `_object`/`_action` requests to the handler factories of the route table.
//
// State: what does not change while the program runs is found once, on the
// first request that needs it, and kept for the process (the store's path,
// the program's user id), as are the store's pages with their heads, in a
// cache that locks itself. Otherwise every request runs on its own
// connection thread with its own resource-store and database connections;
// handlers lock what they share. Failures are logged through gLog.
#ifndef PV_APP_WEB_REQUESTDISPATCH_H
#define PV_APP_WEB_REQUESTDISPATCH_H

#include "core/khttpconnection.h"

// Builds a handler for one request, runs its action and sends the answer.
// Always 1.
typedef int (*ObjectFactory)(koHttpConnection* connection);

struct ObjectFactoryRow {
  const char* name;       // compared with `_object` byte for byte; null ends the table
  ObjectFactory factory;  // null while the row's handler is not part of the program
};

// The route table. Row 0 also serves requests without `_object`. A row
// without a factory answers as an unknown object does.
extern const ObjectFactoryRow ObjectFactoryTable[];

// Answers one parsed request on its connection; the caller closes the
// connection afterwards. Always 1.
int DispatchRequest(koHttpConnection* connection);

#endif  // PV_APP_WEB_REQUESTDISPATCH_H
