// The compliance routes of the SDK server API, bound to their messages.
#include "apis/lumsdk/compliance/compliance.pb.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"

namespace lumora::lumsdk::pcsdk_api {

namespace cp = apis::lumsdk::compliance;

// A POST although the request has nothing of its own to send: the body goes out as {} and the
// client id stays in the query.
const MethodDesc checkAccessMethodDesc{"CheckAccess", "POST", "/compliance/v1/check-access",
                                       cp::CheckAccessRequest::descriptor(),
                                       cp::CheckAccessResponse::descriptor()};
// As a GET it carries the amount in the query, where zero is dropped: 600 gives amount=600, 0
// gives no pair.
const MethodDesc checkPaymentLimitMethodDesc{
    "CheckPaymentLimit", "GET", "/compliance/v1/check-payment-limit",
    cp::CheckPaymentLimitRequest::descriptor(), cp::CheckPaymentLimitResponse::descriptor()};
// The amount goes in the body here, so zero is still written, as {"amount":0}.
const MethodDesc submitPaymentMethodDesc{"SubmitPayment", "POST", "/compliance/v1/submit-payment",
                                         cp::SubmitPaymentRequest::descriptor(),
                                         cp::SubmitPaymentResponse::descriptor()};
const MethodDesc getGlobalConfigMethodDesc{
    "GetGlobalConfig", "GET", "/compliance/v1/get-global-config",
    cp::GetGlobalConfigRequest::descriptor(), cp::GetGlobalConfigResponse::descriptor()};

}  // namespace lumora::lumsdk::pcsdk_api
