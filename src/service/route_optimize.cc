// "/kovaoptimize": the input optimiser route.
#include "common/json.h"
#include "common/log.h"
#include "kovaoptimize/kovaoptimize.h"
#include "service/counter_store.h"
#include "service/query.h"

namespace service {

void CounterStore::kovaoptimizer(const Request& req, Response& res) {
  kova::log::Info("kovaoptimizer");
  std::string algokey, constraints;
  int64_t usedeploy = 0, ismin = 1, stretch = 0, a1constype = 1, timeout = 120, epsilon = 10;
  if (!Decode(req, res,
              {{"algokey", &algokey},
               {"constraints", &constraints},
               {"usedeploy", &usedeploy},
               {"ismin", &ismin},
               {"stretchbounds", &stretch},
               {"a1constype", &a1constype},
               {"timeout", &timeout},
               {"epsilon", &epsilon}})) {
    // The parameters parsed, so an integer did not convert.
    if (ParseRequestParams(req).ok()) {
      writelogs::Writekovalogs("KOVA optimize error");
      kova::log::Err("kovaoptimizer - Form parse error");
    }
    return;
  }
  writelogs::Writekovalogs("KOVA optimize started");
  UnescapeIfDoubleEncoded(constraints);
  if (algokey.empty() || constraints.empty()) {
    res.set_content(kova::json::ErrorObject("Must enter algokey and inputdata"),
                    "text/plain; charset=utf-8");
    kova::log::Err("kovaoptimizer - Data entry");
    return;
  }
  kova::log::Out(constraints + "\n");
  kovaoptimize::Dooptimize(res, algokey, ismin, constraints, a1constype, stretch, timeout, req,
                           usedeploy, epsilon, kovaoptimize::SelfAddress{host(), port()});
}

}  // namespace service
