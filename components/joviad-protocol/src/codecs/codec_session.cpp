// JSON forms of sessions, their counters and performance samples.
#include "codec_support.hpp"

namespace joviad::protocol {

using enum json::Presence;
using json::field;

// "running" stands fourth and so belongs to the fourth enumerator of SessionPhase; a phase
// inserted in only one of the two lists would shift the names of those after it. In
// PerformanceSample the four frame counters and times carry no marker, while the machine and size
// fields from `cpu` to `height` are marked defaulted, as is `diagnostics` in SessionInfo. A field
// added to these tables needs the same choice.
JOVIAD_ENUM(SessionPhase, "created", "preparing", "ready", "running", "paused", "finished", "disposed")

JOVIAD_RECORD(PerformanceSample,
              field<&PerformanceSample::frames>("frames"),
              field<&PerformanceSample::elapsed_us>("elapsed_us"),
              field<&PerformanceSample::slow_frames>("slow_frames"),
              field<&PerformanceSample::max_frame_us>("max_frame_us"),
              field<&PerformanceSample::cpu>("cpu", defaulted),
              field<&PerformanceSample::gpu>("gpu", defaulted),
              field<&PerformanceSample::os>("os", defaulted),
              field<&PerformanceSample::memory_mib>("memory_mib", defaulted),
              field<&PerformanceSample::width>("width", defaulted),
              field<&PerformanceSample::height>("height", defaulted))

JOVIAD_RECORD(SessionDiagnostics,
              field<&SessionDiagnostics::active_ms>("active_ms"),
              field<&SessionDiagnostics::paused_ms>("paused_ms"),
              field<&SessionDiagnostics::rounds_reported>("rounds_reported"),
              field<&SessionDiagnostics::performance>("performance"))

JOVIAD_RECORD(SessionInfo,
              field<&SessionInfo::id>("id"),
              field<&SessionInfo::game>("game"),
              field<&SessionInfo::phase>("phase"),
              field<&SessionInfo::diagnostics>("diagnostics", defaulted),
              field<&SessionInfo::progress>("progress"),
              field<&SessionInfo::progress_label>("progress_label"))

}  // namespace joviad::protocol
