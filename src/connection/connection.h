#pragma once

// Leaves transfer_state.data_socket connected to the peer, open in both
// directions, with keep-alive on.
void establish_connection();
// On a terminal, names the peer and the port before the connection is made.
void say_whom_we_connect_with();
