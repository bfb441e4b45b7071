// Account deletion at the stand-in service:
//   GET    /api/v1/me/deletion -> {"can_delete", "reasons", "detail", "forfeits":
//                                 {"purchased", "promotional"}}; not while credits
//                                 are held for a booking (reason "credits_held")
//   DELETE /api/v1/me {"confirm": "delete"} -> 204: the account, its sessions, its
//                                 wallet and its identity record go; 422
//                                 "not_confirmed" without that body, 409
//                                 "account_busy" while credits are held
#pragma once

namespace tarnwick::testing::standin {

class Accounts;
class Identities;
class Router;
class Wallets;

// All three must outlive the router.
void add_deletion_routes(Router& router, Accounts& accounts, Wallets& wallets,
                         Identities& identities);

}  // namespace tarnwick::testing::standin
