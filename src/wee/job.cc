#include "job.h"

namespace wee {

void run(Job& job) {
  const char* path = job.path.c_str();
  switch (job.kind) {
    case Kind::IsWee: job.outcome = isWee(path, job.answer); return;
    case Kind::GetIds: job.outcome = getIds(path, job.ids); return;
    case Kind::Inspect: job.outcome = inspect(path, job.inspection); return;
    case Kind::Sign: job.outcome = sign(path, job.ids, job.answer, job.lockWait); return;
    case Kind::Resign: job.outcome = resign(path, job.lockWait); return;
    case Kind::Unsign: job.outcome = unsign(path, job.lockWait); return;
    case Kind::View: job.outcome = view(path, job.view, job.lockWait); return;
  }
}

}  // namespace wee
