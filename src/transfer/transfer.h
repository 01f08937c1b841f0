#pragma once

// Both return only on success, having printed their completion line and
// closed what the run opened. The sender's success waits for the receiver's
// close, which comes only once the receiver's file is complete.
void send_file();
void receive_file();
