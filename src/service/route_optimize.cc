// "/kovaoptimize": the input optimiser route.
#include "common/json.h"
#include "common/log.h"
#include "kovaoptimize/kovaoptimize.h"
#include "service/route_handlers.h"
#include "service/query.h"

namespace service {

// Reads the optimiser's settings from the request, hands them to the optimiser with a callback for
// reading model records, and passes its status, body and content type on as they are. The numbers
// are set to defaults before decoding, so a parameter left out keeps its value, such as a timeout
// of 120. Key and constraints have no default and are refused when empty.
void RouteHandlers::kovaoptimizer(const Request& req, Response& res) {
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
  // Done before the emptiness test and the copy into the settings, so both see the final text.
  UnescapeIfDoubleEncoded(constraints);
  if (algokey.empty() || constraints.empty()) {
    res.set_content(kova::json::ErrorObject("Must enter algokey and inputdata"),
                    "text/plain; charset=utf-8");
    kova::log::Err("kovaoptimizer - Data entry");
    return;
  }
  kova::log::Out(constraints + "\n");
  kovaoptimize::Settings settings;
  settings.algokey = algokey;
  settings.ismin = ismin;
  settings.constraints = constraints;
  settings.a1constype = a1constype;
  settings.stretchbounds = stretch;
  settings.timeout = timeout;
  settings.usedeploy = usedeploy;
  settings.epsilon = epsilon;
  settings.host_header = req.get_header_value("Host");
  // The record as "/algoinfo" reads it, with that route's log lines.
  auto read = [](const std::string& key, int deploy) {
    kova::log::Info("algoinfo");
    return kovaoptimize::ParseRecord(key, AlgoinfoRecord(key, deploy));
  };
  const kovaoptimize::Answer answer = kovaoptimize::Dooptimize(settings, read);
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type);
}

}  // namespace service
