#include "testing/standin/deletion.hpp"

#include <nlohmann/json.hpp>

#include "testing/standin/accounts.hpp"
#include "testing/standin/body.hpp"
#include "testing/standin/identity.hpp"
#include "testing/standin/router.hpp"
#include "testing/standin/wallet.hpp"

namespace tarnwick::testing::standin {

using nlohmann::json;

void add_deletion_routes(Router& router, Accounts& accounts, Wallets& wallets,
                         Identities& identities) {
  router.add("GET", "/api/v1/me/deletion",
             owner_route(accounts, [&wallets](const std::string& id, const Request&) {
               const auto b = wallets.balances(id);
               const bool busy = b.held > 0;
               return reply(
                   200,
                   {{"can_delete", !busy},
                    {"reasons", busy ? json::array({"credits_held"}) : json::array()},
                    {"detail", busy ? json("Credits are held for a booking.") : json()},
                    {"forfeits", {{"purchased", b.purchased}, {"promotional", b.promotional}}}});
             }));
  router.add("DELETE", "/api/v1/me",
             owner_route(accounts, [&](const std::string& id, const Request& q) {
               const json body = parse_object(q.body);
               if (!body.is_object() || body.value("confirm", json()) != "delete") {
                 return reply_error(422, "not_confirmed", "send {\"confirm\":\"delete\"}");
               }
               if (wallets.balances(id).held > 0) {
                 return reply_error(409, "account_busy", "credits are held for a booking");
               }
               accounts.remove(id);
               wallets.forget(id);
               identities.forget(id);
               return Response{204, ""};
             }));
}

}  // namespace tarnwick::testing::standin
