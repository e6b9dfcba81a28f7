"""Running test code concurrently: parallel calls in forked child processes."""
