#pragma once
// Services of the store that commit validation consults: the sync policy
// that admits drives, and the lens index that derives values between
// properties. The store owns them; these interfaces are what validation needs
// of them, and the defaults here are what a store without them behaves like.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/identity/agents.hpp"
#include "quillet/model/values.hpp"

namespace quillet {

// Whether a drive may take a change on this node.
enum class AdmitDecision : std::uint8_t { Admit = 0, NotEnrolled = 1, OverQuota = 2 };

// Which drives a node accepts writes for. A policy answers at least
// whether a drive is accepted, whether it is within its quota, and who may
// enrol one; the other answers follow from those unless a policy says more.
class SyncPolicy {
 public:
  virtual ~SyncPolicy() = default;
  virtual bool drive_is_allowed(std::string_view drive) const = 0;
  virtual bool drive_within_quota(std::string_view drive) const = 0;
  virtual AdmitDecision admit_decision(std::string_view drive) const {
    if (!drive_is_allowed(drive)) return AdmitDecision::NotEnrolled;
    if (!drive_within_quota(drive)) return AdmitDecision::OverQuota;
    return AdmitDecision::Admit;
  }
  virtual bool admit_drive_write(std::string_view drive) const {
    return admit_decision(drive) == AdmitDecision::Admit;
  }
  // True when this agent may enrol the drive here.
  virtual bool may_enroll_drive(std::string_view drive, const ForAgent& agent) const = 0;
  virtual void enroll_drive(std::string_view drive) { (void)drive; }
  // The refusal text for a drive that is not enrolled.
  virtual std::string not_enrolled_message(std::string_view drive) const {
    return "Drive " + std::string(drive) + " is not enrolled for sync on this node.";
  }
};

// The store's policy: every drive is admitted and every agent but the
// public agent may enrol one. It holds no state, so one can be shared freely.
class OpenPolicy final : public SyncPolicy {
 public:
  bool drive_is_allowed(std::string_view) const override { return true; }
  bool drive_within_quota(std::string_view) const override { return true; }
  bool may_enroll_drive(std::string_view, const ForAgent& agent) const override {
    return agent.kind() != ForAgent::Kind::Public;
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
