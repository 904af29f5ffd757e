not in the descriptor
