#pragma once

// Both return only on success, having printed their completion line and
// closed what the run opened.
void send_file();
void receive_file();
