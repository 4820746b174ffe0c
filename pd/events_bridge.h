// Between the adapter's two halves, for events in block time and the frame
// clock (host/audio.h's audio_event_post, sys_getframe, audio_message_frame):
// the host side keeps the queue and the clock, the Pure Data side calls in
// from its DSP routine and its clocks. Plain types only, as in bridge.h.
//
// Pure Data runs DSP and messages on its one thread, so "the audio thread"
// here is Pure Data's thread inside a DSP tick.
#pragma once

namespace cdx {

// Around each call of a block routine. logical_ms is the tick's logical time
// (logical_ms() at the call), frames the block's size. [audio thread]
void block_begin(double logical_ms, int frames);
void block_end();

// Events wait for delivery. [any thread]
bool events_waiting();
// Hands every waiting event to its class's event routine, oldest first.
// Called from a clock set to 0 from the DSP routine: in the logical time of
// the block that posted them, before any later message.
void deliver_events();
// Drops the undelivered events of a host object about to be destroyed.
void drop_events(void *host);

}  // namespace cdx
