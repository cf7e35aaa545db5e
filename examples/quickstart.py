"""A first look at Vessik."""
import vessik

print(f"vessik {vessik.__version__}")
