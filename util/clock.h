// Time as every program measures it: a monotonic clock (never set back by the date), and pauses
// that a handled signal does not shorten. Relies on clock_gettime(2) and nanosleep(2) only.
#pragma once

// The monotonic clock in milliseconds / in seconds.
long long monotonic_ms();
double monotonic_seconds();

// Pauses for the whole time given, resuming after every handled signal; nothing for 0 or less.
void sleep_fully(int seconds);
void sleep_fully_ms(long long ms);
