// The groups whose member can be chosen from outside: select, fallback and
// url-test, against fake members with scripted liveness and delays.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "adapter/outboundgroup/fallback.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/testing.h"
#include "adapter/outboundgroup/urltest.h"
#include "common/net/testing.h"
#include "constant/health_check_url.h"

namespace tarvok::adapter::outboundgroup {
namespace {

using common::net::testing::Await;
using common::net::testing::Worker;
using testing::FakeMember;
using testing::FakeProvider;

// The handles and the provider share the same objects, so scripting m.a changes what a group sees
// without a new list. The provider is built from a, b and c and must stay declared after them; A
// is the first member the tests speak of.
struct Members3 {
  std::shared_ptr<FakeMember> a = std::make_shared<FakeMember>("A");
  std::shared_ptr<FakeMember> b = std::make_shared<FakeMember>("B");
  std::shared_ptr<FakeMember> c = std::make_shared<FakeMember>("C");
  std::shared_ptr<FakeProvider> pd =
      std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b, c});
};

// The name "g" is what Dialled expects at the end of each chain.
GroupCommonOption Opt(std::string url = "http://check.test/") {
  GroupCommonOption o;
  o.Name = "g";
  o.URL = std::move(url);
  return o;
}

// Dials through the group and returns the name of the member that took the connection, which is
// the front of the chain. A failed dial comes back as text starting with "error", so a test can
// compare either outcome as a string.
std::string Dialled(Worker& w, constant::ProxyAdapter& g) {
  auto c = Await(w.ex(), g.DialContext({}, std::make_shared<constant::Metadata>()));
  if (!c) return "error: " + c.error().Message();
  auto chain = (*c)->Chains().Names();
  EXPECT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain.back(), "g");
  return chain.front();
}

Status SetOn(Worker& w, SelectAble& g, std::string name) { return Await(w.ex(), g.Set(name)); }

boost::json::object Json(const constant::ProxyAdapter& g) { return *g.ToJSON(); }

TEST(Selector, ChoiceSetForcedAndFollowingTheMembers) {
  Worker w;
  Members3 m;
  // A is left out at first, so that its name is one no member bears.
  m.pd->SetProxies({m.b, m.c});
  auto g = NewSelector(Opt(), {m.pd});
  EXPECT_EQ(Dialled(w, *g), "B") << "starts on the first member";
  EXPECT_EQ(g->Now(), "B");
  ASSERT_TRUE(SetOn(w, *g, "C").has_value());
  EXPECT_EQ(Dialled(w, *g), "C");
  auto bad = SetOn(w, *g, "A");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "proxy not exist");
  // A refused Set leaves the earlier choice in place.
  EXPECT_EQ(g->Now(), "C");

  // ForceSet does not check the name against the members. The name is kept and looked up again at
  // each pick, which is why A takes over as soon as the list contains it.
  g->ForceSet("A");
  EXPECT_EQ(g->Now(), "B") << "a forced non-member falls back to the first";
  m.pd->SetProxies({m.b, m.c, m.a});
  EXPECT_EQ(g->Now(), "A") << "and is taken once a member bears the name";
  m.pd->SetProxies({m.b, m.c});
  EXPECT_EQ(g->Now(), "B");
  EXPECT_GT(m.pd->touches, 0) << "dials touch the providers";
}

TEST(Selector, UdpAndJson) {
  Members3 m;
  auto o = Opt(constant::DefaultTestURL());
  o.Hidden = true;
  o.Icon = "i.png";
  auto g = NewSelector(o, {m.pd});
  EXPECT_TRUE(g->SupportUDP());
  // No choice was made, so the group stands for A and its UDP support follows A's.
  m.a->udp = false;
  EXPECT_FALSE(g->SupportUDP());
  // A gets UDP back before the next check, so the option alone can turn the answer to false. A new
  // selector is built because g was made from the earlier options.
  o.DisableUDP = true;
  m.a->udp = true;
  EXPECT_FALSE(NewSelector(o, {m.pd})->SupportUDP());

  auto j = Json(*g);
  EXPECT_EQ(j["type"], "Selector");
  EXPECT_EQ(j["now"], "A");
  EXPECT_EQ(boost::json::serialize(j["all"]), R"(["A","B","C"])");
  EXPECT_EQ(j["testUrl"], "") << "the default URL is written empty";
  EXPECT_EQ(j["hidden"], true);
  EXPECT_EQ(j["icon"], "i.png");
  EXPECT_EQ(Json(*NewSelector(Opt("http://own.test/"), {m.pd}))["testUrl"], "http://own.test/");
}

TEST(Fallback, FirstAliveAndTheFix) {
  Worker w;
  Members3 m;
  auto g = NewFallback(Opt(), {m.pd});
  m.a->alive = false;
  EXPECT_EQ(Dialled(w, *g), "B");
  m.a->alive = true;
  EXPECT_EQ(Dialled(w, *g), "A");

  ASSERT_TRUE(SetOn(w, *g, "C").has_value());
  EXPECT_EQ(Dialled(w, *g), "C") << "a live fix wins over an earlier live member";
  EXPECT_EQ(Json(*g)["fixed"], "C");
  m.c->alive = false;
  EXPECT_EQ(Dialled(w, *g), "A") << "nothing alive after C: the first member";
  EXPECT_EQ(Json(*g)["fixed"], "") << "the dead fix was dropped";

  m.c->alive = true;
  // The walk goes by list order. The dial that finds B dead goes on behind it and takes C, though
  // A is alive; the fix is then gone, and the next dial starts from A again.
  ASSERT_TRUE(SetOn(w, *g, "B").has_value());
  m.b->alive = false;
  EXPECT_EQ(Dialled(w, *g), "C") << "the first alive member after the dead fix";
  EXPECT_EQ(Dialled(w, *g), "A") << "then the first alive of the list";

  // C is alive at this point and still not chosen: with a fix that names nobody, the group takes
  // the first member without looking for a live one. Unlike a dead fix, this one is kept.
  g->ForceSet("X");
  m.a->alive = false;
  EXPECT_EQ(Dialled(w, *g), "A") << "a fix no member bears: the first member, dead or not";
  EXPECT_EQ(Json(*g)["fixed"], "X");
}

TEST(Fallback, SetOfADeadMemberTestsItOnce) {
  Worker w;
  Members3 m;
  auto g = NewFallback(Opt(), {m.pd});
  m.b->alive = false;
  // The test that Set runs on the dead member fails with "timeout", and Set succeeds all the same.
  ASSERT_TRUE(SetOn(w, *g, "B").has_value());
  EXPECT_EQ(m.b->tests, 1);
  EXPECT_EQ(m.b->LastTestURL(), "http://check.test/");
  ASSERT_TRUE(SetOn(w, *g, "C").has_value());
  EXPECT_EQ(m.c->tests, 0) << "a live member is not tested";
  EXPECT_EQ(SetOn(w, *g, "Z").error().Message(), "proxy not exist");

  auto j = Json(*g);
  EXPECT_EQ(j["type"], "Fallback");
  EXPECT_EQ(j["testUrl"], "http://check.test/");
  // Opt sets no expected status, which is written as "*".
  EXPECT_EQ(j["expectedStatus"], "*");
  EXPECT_EQ(j["now"], "C");
}

TEST(URLTestGroup, FastestWithinTolerance) {
  Members3 m;
  auto g = NewURLTest(Opt(), {m.pd}, {URLTestWithTolerance(100)});
  m.a->delay = 300;
  m.b->delay = 150;
  m.c->delay = 200;
  EXPECT_EQ(g->Now(), "B");
  // C at 80: 150 is not above 80 + 100, B stays.
  m.c->delay = 80;
  g->ForceSet("");  // drops the memo
  EXPECT_EQ(g->Now(), "B");
  // Now 150 is above 40 + 100 = 140, so C takes over.
  m.c->delay = 40;
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "C");
}

TEST(URLTestGroup, TheFirstMemberIsNotHeldByTheTolerance) {
  Members3 m;
  auto g = NewURLTest(Opt(), {m.pd}, {URLTestWithTolerance(100)});
  m.a->delay = 50;
  m.b->delay = 60;
  m.c->delay = 70;
  EXPECT_EQ(g->Now(), "A");
  // 50 is not above 40 + 100, so the tolerance rule alone would keep A. It does not protect the
  // first member, and plain speed decides.
  m.b->delay = 40;
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "B") << "10 ms faster is enough against the first member";
}

TEST(URLTestGroup, ALargeToleranceDoesNotWrap) {
  Members3 m;
  auto g = NewURLTest(Opt(), {m.pd}, {URLTestWithTolerance(65535)});
  m.a->delay = 300;
  m.b->delay = 150;
  m.c->delay = 200;
  EXPECT_EQ(g->Now(), "B");
  // A sum wrapped to 79 would put B's 150 above it and move the choice to C. The true sum is
  // 65615, so B stays.
  m.c->delay = 80;
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "B") << "80 + 65535 is far above 150; summed in 16 bits it would be 79";
}

TEST(URLTestGroup, FixMemoAndDeadMembers) {
  Worker w;
  Members3 m;
  auto g = NewURLTest(Opt(), {m.pd});
  m.a->delay = 90;
  m.b->delay = 50;
  m.c->delay = 70;
  EXPECT_EQ(Dialled(w, *g), "B");
  m.c->delay = 10;
  EXPECT_EQ(Dialled(w, *g), "B") << "within the memo the choice stands";

  ASSERT_TRUE(SetOn(w, *g, "A").has_value());
  EXPECT_EQ(Dialled(w, *g), "A") << "a fix drops the memo";
  m.a->alive = false;
  // Setting the same fix again drops the memo, which could otherwise still answer with the choice
  // made while A was alive.
  g->ForceSet("A");
  EXPECT_EQ(g->Now(), "C") << "a dead fix gives way to the fastest alive";
  // Unlike in the fallback group, the fix stays when its member is dead.
  EXPECT_EQ(Json(*g)["fixed"], "A");
  m.a->alive = true;
  g->ForceSet("A");
  EXPECT_EQ(g->Now(), "A");

  g->ForceSet("");
  m.a->alive = m.b->alive = m.c->alive = false;
  EXPECT_EQ(g->Now(), "A") << "all dead: the first member";
  EXPECT_EQ(SetOn(w, *g, "Q").error().Message(), "proxy not exist");
}

TEST(URLTestGroup, GroupTestUsesItsOwnURLAndJson) {
  Worker w;
  Members3 m;
  auto o = Opt("http://own.test/");
  o.ExpectedStatus = "204";
  auto g = NewURLTest(o, {m.pd});
  // The URL passed in differs from the group's own, and the members record the one they were
  // tested with, so the check below shows which of them won.
  auto r = Await(w.ex(), g->URLTest({}, "http://other.test/", {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(m.b->LastTestURL(), "http://own.test/");
  auto j = Json(*g);
  EXPECT_EQ(j["type"], "URLTest");
  EXPECT_EQ(j["testUrl"], "http://own.test/");
  EXPECT_EQ(j["expectedStatus"], "204");
  EXPECT_EQ(j["fixed"], "");
  // All three members have the same default delay, and the first one stands.
  EXPECT_EQ(j["now"], "A");
  EXPECT_EQ(boost::json::serialize(j["all"]), R"(["A","B","C"])");
}

TEST(URLTestGroup, RepeatedFailuresDropTheMemo) {
  Worker w;
  Members3 m;
  auto o = Opt();
  o.MaxFailedTimes = 2;
  auto g = NewURLTest(o, {m.pd});
  m.a->delay = 10;
  // Dials through A fail while it still counts as alive and fastest, so both attempts go to A and
  // reach the limit of two.
  m.a->fail_with = "broken";
  EXPECT_TRUE(Dialled(w, *g).starts_with("error"));
  EXPECT_TRUE(Dialled(w, *g).starts_with("error"));
  // The health check runs apart from the dial that set it off, so the test has to wait for it.
  ASSERT_TRUE(testing::Eventually([&] { return m.pd->checks == 1; }));
  // A is marked dead only after the check has been seen. B follows because B and C have equal
  // delays and B comes first.
  m.a->alive = false;
  ASSERT_TRUE(testing::Eventually([&] { return g->Now() == "B"; }))
      << "the check dropped the memo, so the next choice sees A dead";
}

}  // namespace
}  // namespace tarvok::adapter::outboundgroup
