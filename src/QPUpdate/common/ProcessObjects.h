// The process-wide objects of the upgrade foundations, released together.
//
// The managers (client registry, watched programs, service configuration,
// progress reader) are created on first use and live until the module that
// holds them unloads; the update root and the log settings are worked out
// once. ReleaseProcessObjects frees the managers in the reverse order of
// their dependencies (changes not written yet are written) and forgets the
// update root and the log settings, so the next use starts again from the
// files and the environment. The upgrade library and the update service run
// it at unload; tests run it between cases. Only while no call is running.
#pragma once

namespace qpupdate {

void ReleaseProcessObjects();

}  // namespace qpupdate
