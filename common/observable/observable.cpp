#include "common/observable/observable.h"

namespace tarvok::common::observable {

const Error& ErrObservableClosed() {
  static const Error& err = *new Error(Error::Sentinel("observable is closed"));
  return err;
}

}  // namespace tarvok::common::observable
