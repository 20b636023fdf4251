/*
 * Supplies the socket client as the CTAVRO_if link; the caller deletes it.
 */
#include "TAVRO_if.h"

#include "TAVRO_Client.h"

CTAVRO_if* CTAVRO_IF_Factory::CreateIF() { return new CTAVRO_Client(); }
