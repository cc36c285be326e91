#pragma once
// /api/notifications: the service's status, the providers (with a test send), the channels and the
// rules. Every answer is {"success","data","error"}: 200, 400 for a body that cannot be read into
// the request, 500 for every other failure. Provider configurations are only ever shown masked.
#include "core/http_routes.h"

namespace vm::notify {

class NotificationService;

void RegisterNotificationRoutes(const http::Routes::Group& group, NotificationService& service);

}  // namespace vm::notify
