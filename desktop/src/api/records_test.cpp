// Every record of the service's replies, sent by the stand-in once as objects
// and once as arrays of their values in field order: both read the same, and
// are written back with every field in that order.
#include <gtest/gtest.h>

#include <string>

#include "desktop/src/api/account.hpp"
#include "desktop/src/api/chat.hpp"
#include "desktop/src/api/deletion.hpp"
#include "desktop/src/api/identity.hpp"
#include "desktop/src/api/public.hpp"
#include "desktop/src/api/quorls.hpp"
#include "desktop/src/api/wallet.hpp"
#include "desktop/src/models/models.hpp"
#include "desktop/src/pairing/commands.hpp"
#include "desktop/src/specs/specs.hpp"
#include "testing/standin/standin.hpp"

namespace tarnwick::desktop::api {
namespace {

using testing::standin::Scripted;
using testing::standin::Standin;

// What a GET of `path` reads as R, written back; or the failure's code.
template <class R, BodyForm Form = BodyForm::standard>
std::string read_back(const Service& service, const std::string& path) {
  auto got = api_send_decode<R>(base::Context::background(), service, {"GET", service.url(path)},
                                "tws_records", Form);
  return got ? record::write_text(*got) : got.error().code;
}

// The failure an error reply stands for.
std::string failure_of(const Service& service, const std::string& path) {
  auto got = api_send_decode<nlohmann::json>(base::Context::background(), service,
                                             {"GET", service.url(path)}, "tws_records");
  if (got) return "no failure";
  const Failure& f = got.error();
  return f.code + "/" + std::to_string(f.status) + "/" +
         (f.retry_ms ? std::to_string(*f.retry_ms) : "none");
}

struct Case {
  const char* record;
  std::string (*read)(const Service&, const std::string&);
  const char* path;  // under the API base
  const char* object;
  const char* array;
  const char* written;
  int status = 200;
};

const Case kCases[] =
    {
        {"SessionReply with its Account", &read_back<SessionReply, BodyForm::direct>, "/sessions",
         R"({"session_token":"tws_test","account":{"confirmed":true,"display_name":"Ann","email":"ann@example.com","id":"u1"}})",
         R"([["u1","ann@example.com","Ann",true],"tws_test"])",
         R"({"account":{"id":"u1","email":"ann@example.com","display_name":"Ann","confirmed":true},"session_token":"tws_test"})"},
        {"MeReply, an Account without its default", &read_back<MeReply, BodyForm::direct>, "/me",
         R"({"account":{"id":"u2","email":null,"display_name":null}})", R"([["u2",null,null]])",
         R"({"account":{"id":"u2","email":null,"display_name":null,"confirmed":false}})"},
        {"Identity with its IdentityCheck", &read_back<IdentityReply>, "/me/identity",
         R"({"identity":{"check":{"submitted_at":"2026-05-01T10:00:00Z","reason":null,"method":"document","status":"pending","id":"c1"},"verified":false,"method":"document","required":true}})",
         R"([[true,"document",false,["c1","pending","document",null,"2026-05-01T10:00:00Z"]]])",
         R"({"identity":{"required":true,"method":"document","verified":false,"check":{"id":"c1","status":"pending","method":"document","reason":null,"submitted_at":"2026-05-01T10:00:00Z"}}})"},
        {"Identity, a short IdentityCheck", &read_back<IdentityReply>, "/me/identity",
         R"({"identity":{"required":false,"check":{"id":"c2"}}})", R"([[false,null,false,["c2"]]])",
         R"({"identity":{"required":false,"method":null,"verified":false,"check":{"id":"c2","status":null,"method":null,"reason":null,"submitted_at":null}}})"},
        {"Deletion with its Forfeits", &read_back<Deletion>, "/me/deletion",
         R"({"forfeits":{"promotional":250,"purchased":1000},"detail":"A job is running","reasons":["running_job"],"can_delete":false})",
         R"([false,["running_job"],"A job is running",[1000,250]])",
         R"({"can_delete":false,"reasons":["running_job"],"detail":"A job is running","forfeits":{"purchased":1000,"promotional":250}})"},
        {"Reply of quorls", &read_back<QuorlsReply>, "/quorls",
         R"({"quorls":[{"name":"Lab","id":"q1"}]})", R"([[["q1","Lab"]]])",
         R"({"quorls":[{"id":"q1","name":"Lab"}]})"},
        {"Reply of a new quorl", &read_back<QuorlReply>, "/quorls/new",
         R"({"quorl":{"name":"Home","id":"q2"}})", R"([["q2","Home"]])",
         R"({"quorl":{"id":"q2","name":"Home"}})"},
        {"QuorlDetail with its QuorlMachines", &read_back<QuorlDetailReply>, "/quorls/q1",
         R"({"quorl":{"machines":[{"lease_id":null,"device_id":"d1","not_ready":"busy","ready":false,"name":"Tower","kind":"own"},{"kind":"rented","lease_id":"l1"},{}],"public":true,"name":"Lab","id":"q1"}})",
         R"([["q1","Lab",true,[["own","Tower",false,"busy","d1",null],["rented",null,null,null,null,"l1"],[]]]])",
         R"({"quorl":{"id":"q1","name":"Lab","public":true,"machines":[{"kind":"own","name":"Tower","ready":false,"not_ready":"busy","device_id":"d1","lease_id":null},{"kind":"rented","name":null,"ready":null,"not_ready":null,"device_id":null,"lease_id":"l1"},{"kind":null,"name":null,"ready":null,"not_ready":null,"device_id":null,"lease_id":null}]}})"},
        {"QuorlDetail of two values", &read_back<QuorlDetailReply>, "/quorls/q3",
         R"({"quorl":{"id":"q3","name":"Bare"}})", R"([["q3","Bare"]])",
         R"({"quorl":{"id":"q3","name":"Bare","public":null,"machines":[]}})"},
        {"the device list: kind before name", &read_back<DevicesReply>, "/devices",
         R"({"devices":[{"last_seen_at":"2026-05-01T10:00:00Z","state":"idle","online":true,"approval":"approved","platform":"Android 14","name":"Pixel","kind":"phone","id":"d1"},{"name":"Tower","kind":"computer","id":"d2"}]})",
         R"([[["d1","phone","Pixel","Android 14","approved",true,"idle","2026-05-01T10:00:00Z"],["d2","computer","Tower"]]])",
         R"({"devices":[{"id":"d1","kind":"phone","name":"Pixel","platform":"Android 14","approval":"approved","online":true,"state":"idle","last_seen_at":"2026-05-01T10:00:00Z"},{"id":"d2","kind":"computer","name":"Tower","platform":null,"approval":null,"online":false,"state":null,"last_seen_at":null}]})"},
        {"Code of two fields", &read_back<CodesReply>, "/enrollment_codes",
         R"({"codes":[{"expires_at":"2026-05-01T11:00:00Z","code":"TW-TEST-TEST-0001"},{"code":"TW-TEST-TEST-0002"}]})",
         R"([[["TW-TEST-TEST-0001","2026-05-01T11:00:00Z"],["TW-TEST-TEST-0002"]]])",
         R"({"codes":[{"code":"TW-TEST-TEST-0001","expires_at":"2026-05-01T11:00:00Z"},{"code":"TW-TEST-TEST-0002","expires_at":null}]})"},
        {"Code of one field, for pairing", &read_back<pairing::CodesReply>, "/enrollment_codes",
         R"({"codes":[{"expires_at":"2026-05-01T11:00:00Z","code":"TW-TEST-TEST-0003"}]})",
         R"([[["TW-TEST-TEST-0003"]]])", R"({"codes":[{"code":"TW-TEST-TEST-0003"}]})"},
        {"Wallet with its Balances", &read_back<Wallet>, "/wallet",
         R"({"repeat":null,"subcredits_per_credit":100,"spendable":1500,"balances":{"settled_earnings":5,"pending_earnings":4,"held":3,"promotional":2,"purchased":1}})",
         R"([[1,2,3,4,5],1500,100,null])",
         R"({"balances":{"purchased":1,"promotional":2,"held":3,"pending_earnings":4,"settled_earnings":5},"spendable":1500,"subcredits_per_credit":100,"repeat":null})"},
        {"Wallet of three values", &read_back<Wallet>, "/wallet",
         R"({"subcredits_per_credit":100,"balances":{"purchased":7}})", R"([[7],0,100])",
         R"({"balances":{"purchased":7,"promotional":0,"held":0,"pending_earnings":0,"settled_earnings":0},"spendable":0,"subcredits_per_credit":100,"repeat":null})"},
        {"Movements of the history", &read_back<HistoryReply>, "/wallet/history",
         R"({"entries":[{"amount":-250,"balance":"1250","memo":"Chat","kind":"spend","at":"2026-05-01T10:00:00Z"},{"kind":"grant"}]})",
         R"([[["2026-05-01T10:00:00Z","spend","Chat","1250",-250],[null,"grant"]]])",
         R"({"entries":[{"at":"2026-05-01T10:00:00Z","kind":"spend","memo":"Chat","balance":"1250","amount":-250},{"at":null,"kind":"grant","memo":null,"balance":null,"amount":0}]})"},
        {"Hosting with CatalogueModel, Machine and Hosted", &read_back<models::Hosting>,
         "/quorls/q1/hosting", R"({"machines":[{"hosting":[{"detail":null,"total_bytes":200,"done_bytes":100,"state":"downloading","name":"tiny"},{"state":"failed","name":"big"}],"disk_free_mb":5000,"vram_total_mb":8192,"can_host":true,"online":true,"name":"Tower","device_id":"d1"},{"name":"Laptop","device_id":"d2"}],"catalogue":[{"size_bytes":17000000,"min_vram_mb":0,"parameters":"1M","licence":"MIT","about":"A small one","title":"Tiny","name":"tiny"},{"title":"Big","name":"big"}]})",
         R"([[["tiny","Tiny","A small one","MIT","1M",0,17000000],["big","Big"]],[["d1","Tower",true,true,8192,5000,[["tiny","downloading",100,200,null],["big","failed"]]],["d2","Laptop"]]])",
         R"({"catalogue":[{"name":"tiny","title":"Tiny","about":"A small one","licence":"MIT","parameters":"1M","min_vram_mb":0,"size_bytes":17000000},{"name":"big","title":"Big","about":"","licence":"","parameters":"","min_vram_mb":0,"size_bytes":0}],"machines":[{"device_id":"d1","name":"Tower","online":true,"can_host":true,"vram_total_mb":8192,"disk_free_mb":5000,"hosting":[{"name":"tiny","state":"downloading","done_bytes":100,"total_bytes":200,"detail":null},{"name":"big","state":"failed","done_bytes":null,"total_bytes":null,"detail":null}]},{"device_id":"d2","name":"Laptop","online":false,"can_host":false,"vram_total_mb":null,"disk_free_mb":null,"hosting":[]}]})"},
        {"Served models", &read_back<models::ServedReply>, "/quorls/q1/models",
         R"({"models":[{"machines":["Tower"],"name":"tiny"},{"name":"big"}]})",
         R"([[["tiny",["Tower"]],["big"]]])",
         R"({"models":[{"name":"tiny","machines":["Tower"]},{"name":"big","machines":[]}]})"},
        {"Specs with Hardware, Cpu, Gpu, Verification and Flag", &read_back<specs::FleetReply>,
         "/fleet",
         R"({"devices":[{"verification":{"flags":[{"severity":"high","code":"gpu_model"},{"code":"serial"}]},"hardware":{"benchmarked_at":null,"benchmark":{"tflops":1.5},"reported_at":"2026-05-01T10:00:00Z","gpus":[{"driver":"550","memory_mb":8192,"name":"RTX"}],"network_mbps":1000,"disk_total_mb":2000,"disk_free_mb":1000,"memory_mb":16000,"cpu":{"cores":8,"model":"Ryzen"},"os_version":"12","os":"linux"},"compute_class":"gpu-small","online":true,"approval":"pending","name":"Tower","id":"d1"},{"id":"d2"}]})",
         R"([[["d1","Tower","pending",true,"gpu-small",["linux","12",["Ryzen",8],16000,1000,2000,1000,[["RTX",8192,"550"]],"2026-05-01T10:00:00Z",{"tflops":1.5},null],[[["gpu_model","high"],["serial"]]]],["d2"]]])", R"({"devices":[{"id":"d1","name":"Tower","approval":"pending","online":true,"compute_class":"gpu-small","hardware":{"os":"linux","os_version":"12","cpu":{"model":"Ryzen","cores":8},"memory_mb":16000.0,"disk_free_mb":1000.0,"disk_total_mb":2000.0,"network_mbps":1000.0,"gpus":[{"name":"RTX","memory_mb":8192.0,"driver":"550"}],"reported_at":"2026-05-01T10:00:00Z","benchmark":{"tflops":1.5},"benchmarked_at":null},"verification":{"flags":[{"code":"gpu_model","severity":"high"},{"code":"serial","severity":null}]}},{"id":"d2","name":null,"approval":null,"online":false,"compute_class":null,"hardware":{"os":null,"os_version":null,"cpu":null,"memory_mb":null,"disk_free_mb":null,"disk_total_mb":null,"network_mbps":null,"gpus":[],"reported_at":null,"benchmark":null,"benchmarked_at":null},"verification":{"flags":[]}}]})"},
        {"the retest's Device", &read_back<specs::RetestReply>, "/devices/d1/retest",
         R"({"device":{"approval":"pending","id":"d1"}})", R"([["pending"]])",
         R"({"device":{"approval":"pending"}})"},
        {"the public view's devices with Activity, InUse, RunningJob and SharedTask",
         &read_back<ActiveDevices>, "/devices",
         R"({"devices":[{"activity":{"task":{"since":"2026-05-01T09:00:00Z","workload":"folding"},"sessions":2,"jobs":[{"entry":"train.py","started_at":"2026-05-01T09:30:00Z","state":"running","purpose":"run"},{}],"use":{"until":null,"since":"2026-05-01T09:00:00Z","quorl":"Open Lab","for":"quorl"}},"name":"Tower","id":"d1"},{"activity":{"use":{"for":"you"}},"id":"d2"},{"id":"d3"}]})", R"([[["d1",[["quorl","Open Lab","2026-05-01T09:00:00Z",null],[["run","running","2026-05-01T09:30:00Z","train.py"],[]],2,["folding","2026-05-01T09:00:00Z"]]],["d2",[["you"]]],["d3"]]])", R"({"devices":[{"id":"d1","activity":{"use":{"for":"quorl","quorl":"Open Lab","since":"2026-05-01T09:00:00Z","until":null},"jobs":[{"purpose":"run","state":"running","started_at":"2026-05-01T09:30:00Z","entry":"train.py"},{"purpose":null,"state":null,"started_at":null,"entry":null}],"sessions":2,"task":{"workload":"folding","since":"2026-05-01T09:00:00Z"}}},{"id":"d2","activity":{"use":{"for":"you","quorl":null,"since":null,"until":null},"jobs":[],"sessions":0,"task":null}},{"id":"d3","activity":null}]})"},
        {"Membership: device id, then its PublicQuorl", &read_back<Memberships>,
         "/quorl_memberships",
         R"({"memberships":[{"state":"pending","joined_at":"2026-05-01T10:00:00Z","quorl":{"chat_price":5,"open_chat":true,"phones":0,"computers":3,"paid":false,"description":"Free chat","name":"Open Lab","id":"pq1"},"device_id":"d1"},{"quorl":{"name":"Other","id":"pq2"},"device_id":"d2"}]})",
         R"([[["d1",["pq1","Open Lab","Free chat",false,3,0,true,5],"2026-05-01T10:00:00Z","pending"],["d2",["pq2","Other"]]]])",
         R"({"memberships":[{"device_id":"d1","quorl":{"id":"pq1","name":"Open Lab","description":"Free chat","paid":false,"computers":3,"phones":0,"open_chat":true,"chat_price":5},"joined_at":"2026-05-01T10:00:00Z","state":"pending"},{"device_id":"d2","quorl":{"id":"pq2","name":"Other","description":null,"paid":false,"computers":null,"phones":null,"open_chat":null,"chat_price":null},"joined_at":null,"state":null}]})"},
        {"PublicQuorls of the search", &read_back<PublicQuorlsReply>, "/public_quorls",
         R"({"quorls":[{"chat_price":0,"paid":true,"name":"Open Lab","id":"pq1"}]})",
         R"([[["pq1","Open Lab",null,true,null,null,null,0]]])",
         R"({"quorls":[{"id":"pq1","name":"Open Lab","description":null,"paid":true,"computers":null,"phones":null,"open_chat":null,"chat_price":0}]})"},
        {"PublicChat with ChatModel and Allowance", &read_back<PublicChat>,
         "/public_quorls/pq1/models",
         R"({"allowance":{"price":5,"used_today":2,"daily_limit":20},"models":[{"size":3,"name":"tiny"}]})",
         R"([[["tiny"]],[20,2,5]])",
         R"({"models":[{"name":"tiny"}],"allowance":{"daily_limit":20,"used_today":2,"price":5}})"},
        {"ChatStatus", &read_back<ChatStatus>, "/chat",
         R"({"used_today":3,"daily_limit":50,"model":"tiny","enabled":true})",
         R"([true,"tiny",50,3])",
         R"({"enabled":true,"model":"tiny","daily_limit":50,"used_today":3})"},
        {"ChatAnswer with its Message", &read_back<ChatAnswer>, "/chat/messages",
         R"({"daily_limit":50,"used_today":4,"message":{"content":"Hello","role":"assistant"}})",
         R"([["assistant","Hello"],4,50])",
         R"({"message":{"role":"assistant","content":"Hello"},"used_today":4,"daily_limit":50})"},
        {"ErrorBody", &failure_of, "/quorls/q1/machines",
         R"({"retry_ms":90000,"error":"rate_limited"})", R"(["rate_limited",90000])",
         "rate_limited/429/90000", 429},
};

TEST(Records, ReadTheSameAsObjectsAndAsArraysInFieldOrder) {
  Standin standin;
  ASSERT_TRUE(standin.start());
  const Service service = make_service(standin.base_url() + "/api/v1");
  for (const auto& c : kCases) {
    for (const char* body : {c.object, c.array}) {
      standin.script("GET", std::string("/api/v1") + c.path,
                     Scripted{.status = c.status, .body = body, .times = 1});
      EXPECT_EQ(c.read(service, c.path), c.written) << c.record << ": " << body;
    }
  }
}

}  // namespace
}  // namespace tarnwick::desktop::api
