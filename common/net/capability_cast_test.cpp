#include "common/net/capability_cast.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tarvok::common::net {
namespace {

// A hierarchy with the shapes the connection classes have: a base that is
// asked about, capabilities mixed in beside it, a base reached through two
// paths (virtual and not), and the asked-about base twice in one object.
struct Asked {
  virtual ~Asked() = default;
  int asked = 1;
};
struct CapA {
  virtual ~CapA() = default;
  int a = 2;
};
struct CapB {
  virtual ~CapB() = default;
  int b = 3;
};
struct Shared {
  virtual ~Shared() = default;
  int shared = 4;
};
struct Plain final : Asked {};
struct WithA final : Asked, CapA {};
struct WithAB : CapB, Asked, CapA {};
struct DerivedAB final : WithAB {};
struct LeftV : virtual Shared, Asked {};
struct RightV : virtual Shared, CapB {};
struct Diamond final : LeftV, RightV {};
// Two Asked subobjects (no virtual base): the answer differs by which one
// is asked about.
struct First : Asked {};
struct Second : Asked, CapA {};
struct Twice final : First, Second {};
// Shared reached twice without virtual inheritance: a cast to it is
// ambiguous and fails.
struct AmbigL : Shared, Asked {};
struct AmbigR : Shared {};
struct Ambiguous final : AmbigL, AmbigR {};

template <typename T>
void ExpectSameAsDynamicCast(Asked* p, const std::string& what) {
  // The first call fills the memory, the later ones read it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CapabilityCast<T>(p), dynamic_cast<T*>(p)) << what << " call " << i;
  }
}

TEST(CapabilityCast, AnswersAsDynamicCastForEveryShapeAndRepeat) {
  Plain plain;
  WithA with_a;
  WithAB with_ab;
  DerivedAB derived_ab;
  Diamond diamond;
  Twice twice;
  Ambiguous ambiguous;
  struct Case {
    Asked* p;
    std::string what;
  };
  std::vector<Case> cases = {
      {&plain, "plain"},
      {&with_a, "with A"},
      {&with_ab, "with A and B"},
      {&derived_ab, "derived with A and B"},
      {&diamond, "diamond"},
      {static_cast<First*>(&twice), "twice, first subobject"},
      {static_cast<Second*>(&twice), "twice, second subobject"},
      {static_cast<AmbigL*>(&ambiguous), "ambiguous Shared"},
      {nullptr, "null"},
  };
  // Twice over the table, so that entries of one type are read back after
  // other types have been asked about.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      ExpectSameAsDynamicCast<CapA>(c.p, c.what);
      ExpectSameAsDynamicCast<CapB>(c.p, c.what);
      ExpectSameAsDynamicCast<Shared>(c.p, c.what);
      ExpectSameAsDynamicCast<Plain>(c.p, c.what);
      ExpectSameAsDynamicCast<WithAB>(c.p, c.what);
    }
  }
  // The answers are usable subobjects, not just equal pointers: from either
  // Asked subobject of one object (two places in it, one remembered answer
  // each) the cast reaches the object's one CapA.
  auto* from_second = CapabilityCast<CapA>(static_cast<Asked*>(static_cast<Second*>(&twice)));
  auto* from_first = CapabilityCast<CapA>(static_cast<Asked*>(static_cast<First*>(&twice)));
  ASSERT_NE(from_second, nullptr);
  EXPECT_EQ(from_second, static_cast<CapA*>(&twice));
  EXPECT_EQ(from_first, from_second);
  EXPECT_EQ(from_second->a, 2);
  EXPECT_EQ(CapabilityCast<Shared>(static_cast<Asked*>(&diamond))->shared, 4);
  EXPECT_EQ(CapabilityCast<Plain>(static_cast<Asked*>(&with_a)), nullptr);
}

// More classes than the memory has places: clashes fall back to the real
// cast and never hand out another class's answer. Objects on several
// threads at once each keep their own memory.
template <int N>
struct Many : Asked, CapA {};
template <int N>
struct ManyPlain : Asked {};

template <int... N>
std::vector<std::unique_ptr<Asked>> MakeMany(std::integer_sequence<int, N...>) {
  std::vector<std::unique_ptr<Asked>> out;
  (out.push_back(std::make_unique<Many<N>>()), ...);
  (out.push_back(std::make_unique<ManyPlain<N>>()), ...);
  return out;
}

TEST(CapabilityCast, ManyClassesOnSeveralThreadsGetTheirOwnAnswers) {
  auto objects = MakeMany(std::make_integer_sequence<int, 40>());
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&objects, &wrong, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < objects.size(); ++i) {
          Asked* p = objects[(i * 7 + t) % objects.size()].get();
          if (CapabilityCast<CapA>(p) != dynamic_cast<CapA*>(p)) ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tarvok::common::net
