// Updates of device and controller records through the running server that must not corrupt a row
// or end the process: the id and the stored times are refused, numbers an integer column cannot
// hold are refused by name, and the server goes on answering.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

class RecordUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override { srv_.StartHealthy(); }
  void TearDown() override { EXPECT_EQ(srv_.Stop(), 0); }

  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Http(method, srv_.Url("/api/hardware" + path), body, {"Content-Type: application/json"});
  }

  ServerProcess srv_;
};

TEST_F(RecordUpdateE2E, StoreKeptFieldsAndOversizedNumbersAreRefusedAndTheRowsStay) {
  auto r = Call("POST", "/controllers", R"({"name":"Main","type":"Arduino_Uno_R4_WiFi"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string cid = Data(r)["id"];
  r = Call("POST", "/devices",
           json::Dump(
               json::Value{{"name", "Pump"}, {"type", "ACTUATOR"}, {"hardware", {{"parentId", cid}, {"port", "D2"}}}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string did = Data(r)["id"];

  struct Case {
    std::string path;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"/devices/" + did, R"({"id":"pwn"})", "field id cannot be updated"},
      {"/devices/" + did, R"({"name":"x","deleted_at":"pwn"})", "field deleted_at cannot be updated"},
      {"/devices/" + did, R"({"CreatedAt":"2020-01-01T00:00:00Z"})", "field CreatedAt cannot be updated"},
      {"/devices/" + did, R"({"controllerOrder":-1e19})",
       "invalid value for field controllerOrder: json: cannot unmarshal number -1e+19 into field "
       "Device.controllerOrder of type int64"},
      {"/devices/" + did, R"({"dashboardOrder":1e30})",
       "invalid value for field dashboardOrder: json: cannot unmarshal number 1e+30 into field Device.dashboardOrder "
       "of type int64"},
      {"/devices/" + did, R"({"dashboardOrder":123456789012345678901234567890})",
       "invalid value for field dashboardOrder: json: cannot unmarshal number 1.2345678901234568e+29 into field "
       "Device.dashboardOrder of type int64"},
      {"/controllers/" + cid, R"({"id":"pwn"})", "field id cannot be updated"},
      {"/controllers/" + cid, R"({"deleted_at":"pwn"})", "field deleted_at cannot be updated"},
      {"/controllers/" + cid, R"({"description":"x","UpdatedAt":"2020-01-01T00:00:00Z"})",
       "field UpdatedAt cannot be updated"},
  };
  for (const auto& c : cases) {
    r = Call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(Body(r)["error"], c.error) << c.body;
  }

  // Nothing was renamed, deleted or orphaned, and the process is still there to say so.
  r = Call("GET", "/devices/" + did);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["name"], "Pump");
  EXPECT_EQ(Data(r)["hardware"]["parentId"], cid);
  EXPECT_EQ(Data(r)["parentController"]["id"], cid);
  r = Call("GET", "/controllers");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Data(r).size(), 1u) << r.body;
  EXPECT_EQ(Data(r)[0]["id"], cid);
  EXPECT_TRUE(Data(r)[0]["DeletedAt"].is_null()) << r.body;
  EXPECT_TRUE(Data(Call("GET", "/controllers?deleted=true")).empty());

  // A whole number the column holds is stored, however large.
  r = Call("PUT", "/devices/" + did, R"({"controllerOrder":-9e18,"dashboardOrder":9e18})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("dashboardOrder":9000000000000000000,"controllerOrder":-9000000000000000000)"),
            std::string::npos)
      << r.body;
}

}  // namespace
}  // namespace vm::e2e
