#pragma once

// Leaves transfer_state.data_socket connected to the peer and half-closed in
// the direction the run does not use.
void establish_connection();
