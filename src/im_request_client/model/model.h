// All wire records.
#pragma once

#include "im_request_client/model/ai.h"
#include "im_request_client/model/api_result.h"
#include "im_request_client/model/login.h"
#include "im_request_client/model/message.h"
#include "im_request_client/model/message_query.h"
#include "im_request_client/model/page.h"
#include "im_request_client/model/room.h"
#include "im_request_client/model/token.h"
