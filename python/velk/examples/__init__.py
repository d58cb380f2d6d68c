"""Small runnable examples built on velk."""
