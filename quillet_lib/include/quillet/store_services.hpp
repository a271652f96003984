#pragma once
// Services of the store that commit validation consults: the sync policy
// that admits drives, and the lens index that derives values between
// properties. The store owns them; these interfaces are what validation needs
// of them, and the defaults here are what a store without them behaves like.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/agents.hpp"
#include "quillet/values.hpp"

namespace quillet {

// Whether a drive may take a change on this node.
enum class AdmitDecision : std::uint8_t { Admit = 0, NotEnrolled = 1, OverQuota = 2 };

class SyncPolicy {
 public:
  virtual ~SyncPolicy() = default;
  virtual AdmitDecision admit_decision(std::string_view drive) const = 0;
  // True when this agent may enrol the drive here.
  virtual bool may_enroll_drive(std::string_view drive, const ForAgent& agent) const = 0;
  virtual void enroll_drive(std::string_view drive) = 0;
  // The refusal text for a drive that is not enrolled.
  virtual std::string not_enrolled_message(std::string_view drive) const = 0;
};

// The library's default: every drive is admitted, every agent but the public
// agent may enrol one, and enrolling records nothing.
class AdmitAllPolicy final : public SyncPolicy {
 public:
  AdmitDecision admit_decision(std::string_view) const override { return AdmitDecision::Admit; }
  bool may_enroll_drive(std::string_view, const ForAgent& agent) const override {
    return agent.kind() != ForAgent::Kind::Public;
  }
  void enroll_drive(std::string_view) override {}
  std::string not_enrolled_message(std::string_view drive) const override {
    return "Drive " + std::string(drive) + " is not enrolled for sync on this node.";
  }
};

class LensIndex {
 public:
  virtual ~LensIndex() = default;
  // Adds every derived value whose property the map does not hold yet;
  // returns the properties added.
  virtual std::vector<std::string> apply_propvals(PropVals& propvals) const = 0;
  // Every property some lens reads or writes, in the canonical identifier scheme.
  virtual std::vector<std::string> lens_properties() const = 0;
};

}  // namespace quillet
